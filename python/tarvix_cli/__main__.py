"""`python -m tarvix_cli`: the `tarvix` command."""

import sys

from tarvix_cli.main import main

sys.exit(main())
