"""A plain upload client, for comparison: reads a CSV whose header names the key column
"kavroId", drops repeated keys with a set, writes chunks of at most max_bytes to temporary
files and posts each one as a multipart form, one at a time. No report.
Usage: upload.py <baseUrl> <token> <collection> <file.csv> [maxBytes]"""
import csv
import http.client
import json
import os
import socket
import sys
import tempfile
import urllib.parse


class Connection(http.client.HTTPConnection):
    """Sends small writes at once, as Go's and most clients' connections do: the header
    fields and the body go out in two writes."""

    def connect(self):
        super().connect()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

_conn = None


def post(address, path, chunk_path):
    with open(chunk_path, "rb") as f:
        data = f.read()
    boundary = "boundary"
    body = (
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\ncompany\r\n"
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
        f"filename=\"{os.path.basename(chunk_path)}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n"
    ).encode() + data + f"\r\n--{boundary}--\r\n".encode()
    # One kept connection for every chunk, as common clients do; a new one when the service
    # closed it.
    global _conn
    for attempt in range(2):
        if _conn is None:
            _conn = Connection(address.hostname, address.port)
        try:
            _conn.request("POST", path, body,
                          {"Content-Type": "multipart/form-data; boundary=" + boundary})
            resp = _conn.getresponse()
            answer = json.loads(resp.read())
            break
        except (http.client.RemoteDisconnected, ConnectionError):
            _conn.close()
            _conn = None
            if attempt == 1:
                raise
    if resp.status != 200 or answer.get("error"):
        raise SystemExit(f"upload failed: {resp.status}")
    return len(answer.get("errors") or {})


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    base, token, collection, input_path = sys.argv[1:5]
    max_bytes = int(sys.argv[5]) if len(sys.argv) > 5 else 700000
    address = urllib.parse.urlsplit(base)
    path = (f"/v2/customdata/{urllib.parse.quote(collection, safe='')}/bulk"
            f"?token={urllib.parse.quote(token)}&type=company")
    seen = set()
    chunk = []
    size = 0
    total = duplicates = rejected = 0

    with open(input_path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        header = next(reader)
        key_column = header.index("kavroId")

        def flush():
            nonlocal chunk, size, rejected
            if not chunk:
                return
            fd, chunk_path = tempfile.mkstemp(prefix="plain_upload")
            with os.fdopen(fd, "w", newline="", encoding="utf-8") as out:
                writer = csv.writer(out)
                writer.writerow(["key"] + header)
                writer.writerows(chunk)
            try:
                rejected += post(address, path, chunk_path)
            finally:
                os.remove(chunk_path)
            chunk = []
            size = 0

        for record in reader:
            total += 1
            key = record[key_column]
            if key in seen:
                duplicates += 1
                continue
            seen.add(key)
            row_size = len(key) + 1 + sum(len(field) + 1 for field in record)
            if size + row_size > max_bytes:
                flush()
            chunk.append([key] + record)
            size += row_size
        flush()
    print(f"rows {total}, duplicates {duplicates}, rejected {rejected}")


main()
