"""The release of this package: the project's version, which the
release_files test checks it against."""

VERSION = "1.4.0"
