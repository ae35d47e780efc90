#!/usr/bin/env python3
"""Payment latency among slow clients, one agent build at a time.

  slow_clients.py BIN_DIR CATSIM MODE(ws|ajax) SLOW_CLIENTS [ROUNDS]

Starts the terminal simulator and the agent in a fresh data root on free
ports, opens SLOW_CLIENTS connections to the agent's port that send one byte
of a request head every 2 s (reconnecting when dropped), then times ROUNDS
payments, one after another, and prints the median and the worst.
"""
import os, random, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time, base64

bin_dir, catsim, mode, slow, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 5
PAYMENT = b'0024VEVU00000012D10000001000'

def free_pair():
    while True:
        p = random.randint(20000, 60000)
        ok = True
        for q in (p, p + 1):
            s = socket.socket()
            try: s.bind(('127.0.0.1', q))
            except OSError: ok = False
            finally: s.close()
        if ok: return p

root = tempfile.mkdtemp(prefix='ovt-slow-')
port = free_pair()
os.makedirs(f'{root}/OVVarsel')
key = 'ServerPortAjax' if mode == 'ajax' else 'ServerPortWebsocket'
open(f'{root}/OVVarsel/OVVARSEL.ini', 'w').write(
    f'[CAT]\nCatComPort=5\nCatComBaud=115200\n[HTTP]\nWebMode={1 if mode == "ajax" else 0}\n{key}={port}\n')
sim = subprocess.Popen([catsim, '--root', root, '--com', '5'], stdout=subprocess.PIPE)
sim.stdout.readline()
env = dict(os.environ, OVTELQUIN_ROOT=root)
env.pop('DISPLAY', None)
agent = subprocess.Popen([f'{bin_dir}/OVTelquin', '--headless'], cwd=root, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def connectable(p):
    try:
        socket.create_connection(('127.0.0.1', p), timeout=0.2).close(); return True
    except OSError: return False
deadline = time.time() + 60
while not connectable(port) and time.time() < deadline: time.sleep(0.2)

stop = threading.Event()
head = (b'GET /VEVU HTTP/1.1\r\nHost: x\r\n' if mode == 'ws' else b'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n') + b'X' * 200
def drip():
    while not stop.is_set():
        try:
            s = socket.create_connection(('127.0.0.1', port), timeout=5)
            for b in head:
                if stop.wait(2): break
                s.send(bytes([b]))
        except OSError:
            stop.wait(0.2)
        finally:
            try: s.close()
            except Exception: pass
threads = [threading.Thread(target=drip, daemon=True) for _ in range(slow)]
for t in threads: t.start()
time.sleep(3)

def ws_pay():
    s = socket.create_connection(('127.0.0.1', port), timeout=120)
    key = base64.b64encode(os.urandom(16)).decode()
    s.send(f'GET /VEVU HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
           f'Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n'.encode())
    buf = b''
    while b'\r\n\r\n' not in buf: buf += s.recv(4096)
    mask = os.urandom(4)
    s.send(bytes([0x81, 0x80 | len(PAYMENT)]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(PAYMENT)))
    data = b''
    while True:
        chunk = s.recv(4096)
        if not chunk: break
        data += chunk
        if b'OK:' in data and data.count(b'\x88') >= 1: break
    s.close()
    return b'OK:' in data

def ajax_pay():
    s = socket.create_connection(('127.0.0.1', port), timeout=120)
    s.send(b'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(PAYMENT) + PAYMENT)
    data = b''
    while True:
        chunk = s.recv(4096)
        if not chunk: break
        data += chunk
    s.close()
    return b'OK:' in data

times = []
for _ in range(rounds):
    start = time.monotonic()
    try: ok = (ws_pay if mode == 'ws' else ajax_pay)()
    except OSError: ok = False
    times.append(time.monotonic() - start if ok else float('inf'))
stop.set()
agent.send_signal(signal.SIGKILL); sim.terminate(); agent.wait(); sim.wait()
shutil.rmtree(root, ignore_errors=True)
finite = [t for t in times if t != float('inf')]
print(f'{mode} slow={slow}: median {statistics.median(times):.2f} s, worst {max(times):.2f} s, '
      f'failed {len(times) - len(finite)} of {len(times)}')
