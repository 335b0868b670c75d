"""A local stand-in for the cloud service that velbox talks to, for tests and
the demo run. See ../README.md."""

# One module per service area; each registers its routes when imported.
AREA_MODULES = ("disk", "rest", "datasync", "pins", "disk_index", "webdav")
