"""``python3 -m wzr``: see :mod:`wzr.cli`."""

import sys

from .cli import main

sys.exit(main())
