import sys

from tarvix_cli.main import main

sys.exit(main())
