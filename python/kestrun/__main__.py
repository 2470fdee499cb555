"""`python -m kestrun ...`: the command line of `kestrun.cli`."""

import sys

from kestrun.cli import main

sys.exit(main())
