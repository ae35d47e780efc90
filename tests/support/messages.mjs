// Agent messages and how a page sends them, for the tests that drive a
// real agent: over WebSocket (one connection per message), by AJAX POST
// and GET, and the two ways of cancelling.

import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');

// The simulator answers "OK:" + the payment data + " 승인".
export const PAYMENT = '0024VEVU00000012D10000001000';
export const APPROVAL = '0034VEVU00000022\x02OK:D10000001000 승인\x03';
export const LAST = '0016VEVU00000000LAST';
export const RRUN = '0016VEVU00000000RRUN';
export const STOP = '0016VEVU00000004STOP';
// The reply to a payment that was cancelled, whatever the cancel.
export const CANCELLED = '0019VEVU00040005VEVU1';

// One message over WebSocket: the reply text, or null when the connection
// closed without one.
export function wsSend(port, message) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/VEVU`);
    let reply = null;
    socket.on('open', () => socket.send(message));
    socket.on('message', (data) => { reply = data.toString('utf8'); });
    socket.on('close', () => resolve(reply));
    socket.on('error', reject);
  });
}

// One message as an AJAX POST, or as a GET with the message as its query:
// the status and the reply text. Sent with node:http, which spells its
// header names as browsers do: Wine 8's HTTP server answers 400 to a
// request whose Host header is spelled "host" (as fetch in Node.js does).
export function ajax(port, message, { method = 'POST' } = {}) {
  const path = '/' + (method === 'GET' ? `?${encodeURIComponent(message)}` : '');
  const body = method === 'GET' ? null : Buffer.from(message, 'utf8');
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1', port, path, method, agent: false,
      headers: body === null ? {} : { 'Content-Type': 'text/plain', 'Content-Length': body.length },
    }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({
        status: response.statusCode,
        text: Buffer.concat(chunks).toString('utf8'),
        allowOrigin: response.headers['access-control-allow-origin'],
      }));
      response.on('error', reject);
    });
    request.on('error', reject);
    request.end(body ?? undefined);
  });
}

// A bare connection to the WebSocket stop port: the cancel of WebSocket
// mode.
export function touch(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(); });
    socket.on('error', reject);
  });
}
