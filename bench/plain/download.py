"""A plain people download, for comparison: reads tax codes (one per line), asks for them in
batches of 50 with 4 threads, each over its own kept connection, follows pages while the offset
is below the count, and writes every item (members sorted) into one output file. No report.
Usage: download.py <baseUrl> <token> <codes.txt> <out.json> [packages]"""
import http.client
import json
import os
import socket
import queue
import sys
import threading
import urllib.parse


class Connection(http.client.HTTPConnection):
    """Sends small writes at once, as Go's and most clients' connections do: the header
    fields and the body go out in two writes."""

    def connect(self):
        super().connect()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def worker(address, token, packages, batches, items):
    try:
        lookups(address, token, packages, batches, items)
    except BaseException as e:  # a failed lookup ends the run
        print(e, file=sys.stderr)
        os._exit(1)


def lookups(address, token, packages, batches, items):
    conn = Connection(address.hostname, address.port)
    while True:
        batch = batches.get()
        if batch is None:
            return
        offset, count = 0, 1
        while offset < count:
            form = urllib.parse.urlencode({"limit": "50", "offset": str(offset),
                                           "packages": packages, "taxIds": batch,
                                           "token": token})
            conn.request("POST", address.path.rstrip("/") + "/v2/people", form,
                         {"Content-Type": "application/x-www-form-urlencoded"})
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200:
                raise SystemExit(f"lookup failed: {resp.status}")
            page = json.loads(body)
            for item in page.get("items") or []:
                items.put(json.dumps(item, sort_keys=True, separators=(",", ":")))
            count = (page.get("meta") or {}).get("count", 0)
            offset += 50


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    base, token, codes_path, out_path = sys.argv[1:5]
    packages = sys.argv[5] if len(sys.argv) > 5 else "*"
    address = urllib.parse.urlparse(base)
    batches, items = queue.Queue(4), queue.Queue(100)
    workers = [threading.Thread(target=worker, args=(address, token, packages, batches, items))
               for _ in range(4)]
    for w in workers:
        w.start()

    def feed():
        with open(codes_path) as f:
            batch = []
            for line in f:
                if line.strip():
                    batch.append(line.strip())
                if len(batch) == 50:
                    batches.put(",".join(batch))
                    batch = []
            if batch:
                batches.put(",".join(batch))
        for _ in workers:
            batches.put(None)
        for w in workers:
            w.join()
        items.put(None)

    threading.Thread(target=feed).start()
    n = 0
    with open(out_path, "w") as out:
        out.write('{"items":[')
        while (text := items.get()) is not None:
            out.write(("," if n else "") + text)
            n += 1
        out.write(f'],"meta":{{"count":{n}}}}}')
    print(n)


if __name__ == "__main__":
    main()
