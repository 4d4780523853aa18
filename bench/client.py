#!/usr/bin/python3
"""The one long-lived client of bench/run: each subcommand is one interpreter that
times one figure over kept-alive connections, so polling does not load the machine
it measures. Prints the figure in seconds (or MiB) on standard output."""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time

CLIENT = 'client-benchrun'


class Api:
    def __init__(self, base):
        host, port = base.replace('http://', '').rstrip('/').split(':')
        self.conn = http.client.HTTPConnection(host, int(port), timeout=600)

    def call(self, method, path, body=None, client=CLIENT):
        headers = {'X-Client-Id': client}
        data = None
        if body is not None:
            data = json.dumps(body)
            headers['Content-Type'] = 'application/json'
        for attempt in range(2):
            try:
                self.conn.request(method, path, data, headers)
                r = self.conn.getresponse()
                return r.status, r.read()
            except (http.client.HTTPException, OSError):
                self.conn.close()
                if attempt:
                    raise

    def jobs(self, client=CLIENT):
        return json.loads(self.call('GET', '/api/downloads', client=client)[1])


def add_done(base, url):
    api = Api(base)
    t0 = time.monotonic()
    status, body = api.call('POST', '/api/downloads', {'urls': [url], 'auto_meta': False})
    assert status == 200, body
    job_id = json.loads(body)[0]['id']
    while True:
        job = next(j for j in api.jobs() if j['id'] == job_id)
        if job['status'] == 'done':
            break
        if job['status'] == 'error':
            sys.exit('download failed: ' + job['error'])
        time.sleep(0.02)
    print(f'{time.monotonic() - t0:.3f}')


def resolve_all(base, client, urls):
    api = Api(base)
    t0 = time.monotonic()
    status, body = api.call('POST', '/api/downloads', {'urls': urls, 'hold': True}, client)
    assert status == 200, body
    while any(j['status'] == 'resolving' for j in api.jobs(client)):
        time.sleep(0.02)
    print(f'{time.monotonic() - t0:.3f}')


def request(path):
    """A GET of PATH on a fresh connection; a local server answers only its own names."""
    return f'GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'.encode()


def healthz(server, port, runs, path='/healthz'):
    """Start of the server process to its first answer to PATH, median of runs."""
    times = []
    for _ in range(int(runs)):
        t0 = time.monotonic()
        p = subprocess.Popen([server, '--port', port], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        while True:
            if p.poll() is not None:
                sys.exit(f'the server ended with {p.returncode} before it answered')
            try:
                s = socket.create_connection(('127.0.0.1', int(port)), timeout=1)
                s.sendall(request(path))
                if s.recv(16).startswith(b'HTTP/1.1 200'):
                    times.append(time.monotonic() - t0)
                    s.close()
                    break
                s.close()
            except OSError:
                pass
            time.sleep(0.002)
        p.send_signal(signal.SIGTERM)
        p.wait()
    times.sort()
    print(f'{times[len(times) // 2]:.3f}')


def first_download(server, port, url, delay='0'):
    """A server started afresh: its first download, added DELAY seconds after /healthz
    first answers, from the request to done."""
    p = subprocess.Popen([server, '--port', port], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        while True:
            if p.poll() is not None:
                sys.exit(f'the server ended with {p.returncode} before it answered')
            try:
                with socket.create_connection(('127.0.0.1', int(port)), timeout=1) as s:
                    s.sendall(request('/healthz'))
                    if s.recv(16).startswith(b'HTTP/1.1 200'):
                        break
            except OSError:
                pass
            time.sleep(0.002)
        time.sleep(float(delay))
        add_done(f'http://127.0.0.1:{port}', url)
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait()


def convert(base, src, target):
    """Upload, conversion and move of one file through the API until the task is done."""
    host, port = base.replace('http://', '').split(':')
    boundary = 'benchboundary7MA4YWxkTrZu0gW'
    name = os.path.basename(src)
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="target"\r\n\r\n{target}\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="quality"\r\n\r\nhigh\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n'
            'Content-Type: application/octet-stream\r\n\r\n').encode()
    tail = f'\r\n--{boundary}--\r\n'.encode()
    size = len(head) + os.path.getsize(src) + len(tail)
    conn = http.client.HTTPConnection(host, int(port), timeout=600)
    t0 = time.monotonic()
    conn.putrequest('POST', '/api/convert')
    conn.putheader('X-Client-Id', CLIENT)
    conn.putheader('Content-Type', f'multipart/form-data; boundary={boundary}')
    conn.putheader('Content-Length', str(size))
    conn.endheaders()
    conn.send(head)
    with open(src, 'rb') as f:
        while chunk := f.read(1 << 20):
            conn.send(chunk)
    conn.send(tail)
    r = conn.getresponse()
    body = json.loads(r.read())
    task = body[0]['id'] if isinstance(body, list) else body['tasks'][0]['id'] if 'tasks' in body else body['id']
    while True:
        conn.request('GET', '/api/convert', headers={'X-Client-Id': CLIENT})
        tasks = json.loads(conn.getresponse().read())
        if isinstance(tasks, dict):
            tasks = tasks.get('tasks', [])
        t = next(t for t in tasks if t['id'] == task)
        if t['status'] == 'done':
            break
        if t['status'] == 'error':
            sys.exit('conversion failed: ' + str(t.get('error')))
        time.sleep(0.02)
    print(f'{time.monotonic() - t0:.3f}')


def poll_bytes(base, media, big, seconds):
    """Bytes per second that one client's poll receives (head and body) with 100 jobs of
    which 3 run: the whole list each second, as the interface polled before, against the
    tag sent back (If-None-Match and since). The 3 downloads come from a server here that
    sends `big` slowly, so they run through both measurements. Prints both figures."""
    import threading
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    with open(big, 'rb') as f:
        payload = f.read()

    class Slow(BaseHTTPRequestHandler):
        def head(self):
            self.send_response(200)
            self.send_header('Content-Type', 'audio/mpeg')
            self.send_header('Content-Length', str(len(payload)))
            self.end_headers()

        def do_HEAD(self):
            self.head()

        def do_GET(self):
            self.head()
            try:
                for at in range(0, len(payload), 8192):
                    self.wfile.write(payload[at:at + 8192])
                    time.sleep(0.1)  # 80 KB/s
            except OSError:
                pass

        def log_message(self, *args):
            pass

    slow = ThreadingHTTPServer(('127.0.0.1', 0), Slow)
    slow.daemon_threads = True
    threading.Thread(target=slow.serve_forever, daemon=True).start()
    slow_url = f'http://127.0.0.1:{slow.server_address[1]}/slow'

    client = 'client-poll100'
    api = Api(base)
    urls = [f'{media}/s{i % 40 + 1}.mp3' for i in range(97)]
    status, body = api.call('POST', '/api/downloads', {'urls': urls, 'hold': True}, client)
    assert status == 200, body
    while any(j['status'] == 'resolving' for j in api.jobs(client)):
        time.sleep(0.05)
    running = [f'{slow_url}{n}.mp3' for n in range(3)]
    status, body = api.call('POST', '/api/downloads', {'urls': running, 'auto_meta': False}, client)
    assert status == 200, body

    def three_running():
        return sum(j['status'] == 'running' and j['progress'] > 0 for j in api.jobs(client)) == 3

    for _ in range(600):
        if three_running():
            break
        time.sleep(0.1)
    else:
        sys.exit('the three downloads did not start')

    def measure(conditional):
        # The interface holds a tag from its first load on: that load is not counted.
        tag, total = '', 0
        for n in range(int(seconds) + 1):
            t0 = time.monotonic()
            headers = {'X-Client-Id': client}
            path = '/api/downloads'
            if conditional and tag:
                headers['If-None-Match'] = f'"{tag}"'
                path += '?since=' + tag
            api.conn.request('GET', path, headers=headers)
            r = api.conn.getresponse()
            data = r.read()
            head = len(f'HTTP/1.1 {r.status} {r.reason}\r\n') + 2 + sum(
                len(k) + len(v) + 4 for k, v in r.getheaders())
            total += (head + len(data)) if n else 0
            assert r.status in (200, 304), data
            tag = (r.getheader('ETag') or '').strip('"')
            time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
        return total / int(seconds)

    full = measure(False)
    delta = measure(True)
    ok = three_running()
    api.call('POST', '/api/downloads/bulk/cancel', {}, client)
    slow.shutdown()
    if not ok:
        sys.exit('the three downloads ended during the measurement')
    print(f'{full:.0f} {delta:.0f}')


if __name__ == '__main__':
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == 'add-done':
        add_done(*args)
    elif cmd == 'resolve-all':
        resolve_all(args[0], args[1], args[2:])
    elif cmd == 'healthz':
        healthz(*args)
    elif cmd == 'first-download':
        first_download(*args)
    elif cmd == 'convert':
        convert(*args)
    elif cmd == 'poll-bytes':
        poll_bytes(*args)
    else:
        sys.exit('unknown command ' + cmd)
