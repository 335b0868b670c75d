"""The activity click counter: GET "/click/dtype=vlbx/..." with the report in
the path. Answered 200 with an empty body and no credentials; the record keeps
the raw target, so tests read the report from it. Statuses, hangs and drops
come from scripts (a reply with "status", "silence" or "drop")."""

from .routes import PUBLIC, Reply, route


@route("click", "GET", pattern=r"/click/dtype=vlbx(/.*)?", auth=PUBLIC)
async def click(ctx):
    return Reply(status=200, body=b"")
