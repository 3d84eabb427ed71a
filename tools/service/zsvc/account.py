"""Account and device commands. This stage: the internal key."""
from .wire import Reply, api_error


def getintkey(app, req):
    try:
        name = req.json()["internalkey_name"]
    except (ValueError, KeyError, TypeError):
        return api_error(100, "malformed request")
    if not isinstance(name, str):
        return api_error(100, "malformed request")
    with app.store.tx() as db:
        row = db.execute("SELECT value FROM intkeys WHERE name = ?", (name,)).fetchone()
    if row is None:
        return api_error(110, "unknown internal key name")
    return Reply.json({"success": 1, "value": row["value"]})


ROUTES = [("POST", "/api.php", "getintkey", getintkey)]
