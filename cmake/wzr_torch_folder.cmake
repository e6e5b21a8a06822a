# The torch libraries and headers taken straight from a torch package folder
# (WZR_TORCH_DIR, the folder holding include/ and lib/), without torch's own
# CMake files.  Used to cross-compile the extension against a torch wheel
# unpacked for another processor: the files of PyPI's aarch64 build ask for
# the GPU toolkit, which the extension does not use.  Sets what the torch
# package would: TORCH_LIBRARIES, TORCH_PYTHON_LIBRARY, TORCH_INSTALL_PREFIX,
# and TORCH_OPENMP_LIBRARY (the OpenMP runtime torch ships).
set(TORCH_INSTALL_PREFIX ${WZR_TORCH_DIR})
foreach(lib c10 torch_cpu torch torch_python)
  if(NOT EXISTS ${WZR_TORCH_DIR}/lib/lib${lib}.so)
    message(FATAL_ERROR "WZR_TORCH_DIR=${WZR_TORCH_DIR} has no lib/lib${lib}.so")
  endif()
endforeach()
add_library(wzr_torch_folder INTERFACE)
target_include_directories(wzr_torch_folder SYSTEM INTERFACE
  ${WZR_TORCH_DIR}/include ${WZR_TORCH_DIR}/include/torch/csrc/api/include)
target_link_libraries(wzr_torch_folder INTERFACE
  ${WZR_TORCH_DIR}/lib/libc10.so ${WZR_TORCH_DIR}/lib/libtorch_cpu.so ${WZR_TORCH_DIR}/lib/libtorch.so)
# The libraries torch's libraries need at run time are not all there at link
# time (the GPU ones); the linker only has to look for them in torch's folder.
target_link_options(wzr_torch_folder INTERFACE
  -Wl,-rpath-link,${WZR_TORCH_DIR}/lib -Wl,--allow-shlib-undefined)
set(TORCH_LIBRARIES wzr_torch_folder)
set(TORCH_PYTHON_LIBRARY ${WZR_TORCH_DIR}/lib/libtorch_python.so)
if(EXISTS ${WZR_TORCH_DIR}/lib/libgomp.so.1)
  set(TORCH_OPENMP_LIBRARY ${WZR_TORCH_DIR}/lib/libgomp.so.1 CACHE FILEPATH "OpenMP runtime torch ships")
endif()
