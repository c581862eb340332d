# Reads [[expression, epoch_ms], ...] as JSON on stdin and prints, for each, the epoch ms of the
# next run croniter computes in UTC (null when it finds none).
import datetime
import json
import sys

from croniter import croniter

out = []
for expression, ms in json.load(sys.stdin):
    start = datetime.datetime.fromtimestamp(ms / 1000, tz=datetime.timezone.utc)
    try:
        nxt = croniter(expression, start).get_next(datetime.datetime)
        out.append(int(nxt.timestamp() * 1000))
    except Exception:
        out.append(None)
print(json.dumps(out))
