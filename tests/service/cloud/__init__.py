"""A local stand-in for the cloud service that velbox talks to, for tests and
the demo run. See ../README.md."""

# One module per service area; each registers its routes when imported.
# "sharing" comes before "webdav": its PROPFIND hands the rest to the disk's.
AREA_MODULES = ("disk", "rest", "datasync", "pins", "disk_index", "sharing", "webdav",
                "properties", "account_state", "oauth", "click", "push", "distrib")
