// The agent message format: building requests and reading replies. Pure
// functions over strings, no I/O.
//
// Request:  total length | "VEVU" | code | data length | body
//           4 digits       4        4      4             payment data, or a
//                                                        command and its
//                                                        arguments
// Reply:    total length | "VEVU" | result code | data length | data
//
// Lengths count bytes: a request's body leaves as UTF-8; the agent builds
// its reply in code page 949 (two bytes for every character outside
// ASCII) and converts it to UTF-8 for the page.

export const KIND = "VEVU";
const REQUEST_CODE = "0000"; // the agent does not read a request's code
const FS = "\x1c";           // separates the arguments of SBMP
const HEADER_LENGTH = 16;
const MAX_FOUR_DIGITS = 9999;
const MAX_FIVE_DIGITS = 99999;

// The codes a payment's data may begin with; "***" sends the rest to the
// terminal as it is.
export const TRANSACTION_CODES = Object.freeze([
  "D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7", "D8",
  "A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8",
  "B1", "B2", "B3", "B4", "B5", "B6", "B7", "B8",
  "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8",
  "SC",
]);
export const RAW_CODE = "***";

const encoder = new TextEncoder();
export const utf8Length = (text) => encoder.encode(text).length;

// Every character of code page 949 outside ASCII takes two bytes there.
export function cp949Length(text) {
  let n = 0;
  for (const ch of text) n += ch.codePointAt(0) < 0x80 ? 1 : 2;
  return n;
}

const digits = (n, width) => String(n).padStart(width, "0");

function requireString(value, what) {
  if (typeof value !== "string") throw new TypeError(`${what} must be a string`);
  return value;
}

// A request whose body is `body`. The total length counts the bytes after
// its own field, so the body may be at most 9987 bytes.
export function request(body) {
  requireString(body, "the message body");
  const n = utf8Length(body);
  if (12 + n > MAX_FOUR_DIGITS) {
    throw new RangeError(`the message body is ${n} bytes long; at most ${MAX_FOUR_DIGITS - 12} fit`);
  }
  return digits(12 + n, 4) + KIND + REQUEST_CODE + digits(n, 4) + body;
}

// A payment: the transaction code ("D1", ..., "SC", or "***" for a raw
// terminal command) followed by its data.
export function payment(transactionCode, data) {
  requireString(transactionCode, "the transaction code");
  requireString(data, "the payment data");
  if (transactionCode !== RAW_CODE && !TRANSACTION_CODES.includes(transactionCode)) {
    throw new RangeError(`unknown transaction code ${JSON.stringify(transactionCode)}`);
  }
  return request(transactionCode + data);
}

// "LAST", "STOP" or "RRUN": the command is the whole body.
export function command(name) {
  if (!["LAST", "STOP", "RRUN"].includes(name)) {
    throw new RangeError(`not a command without arguments: ${JSON.stringify(name)}`);
  }
  return request(name);
}

// SBMP: the signature data as the terminal sent it, its length in bytes,
// and the bitmap file to write (a relative path is taken from the agent's
// working folder).
export function signature(data, fileName) {
  requireString(data, "the signature data");
  requireString(fileName, "the file name");
  if (data.includes(FS) || fileName.includes(FS)) {
    throw new RangeError("the signature data and the file name cannot hold the byte 0x1C");
  }
  return request("SBMP" + data + FS + String(utf8Length(data)) + FS + fileName);
}

// PRNT: the data length is 4 ("PRNT") plus the text's UTF-8 bytes. Above
// 9999 the data length, and then the total, take five digits; the agent
// reads the fields where they then stand.
export function print(text) {
  requireString(text, "the print text");
  const dataLength = 4 + utf8Length(text);
  const dataField = digits(dataLength, dataLength > MAX_FOUR_DIGITS ? 5 : 4);
  const total = KIND.length + REQUEST_CODE.length + dataField.length + dataLength;
  if (total > MAX_FIVE_DIGITS) {
    throw new RangeError(`the text is ${dataLength - 4} bytes long; it does not fit a message`);
  }
  return digits(total, total > MAX_FOUR_DIGITS ? 5 : 4) + KIND + REQUEST_CODE + dataField + "PRNT" + text;
}

// The failure reply: "0019", "VEVU", the call's result without its sign,
// "0005", "VEVU1". Its total length says 19 although 17 bytes follow.
const FAILURE_TAIL = "0005" + KIND + "1";

// A reply as the agent sent it: its fields, and whether it is the failure
// reply. An empty or short reply (the agent could not bind its libraries)
// gives short fields and `complete` false.
export function parseReply(text) {
  requireString(text, "the reply");
  const reply = {
    raw: text,
    total: text.slice(0, 4),
    kind: text.slice(4, 8),
    result: text.slice(8, 12),
    dataLength: text.slice(12, 16),
    data: text.slice(HEADER_LENGTH),
  };
  reply.complete = text.length >= HEADER_LENGTH && reply.kind === KIND &&
                   /^\d{4}$/.test(reply.total) && /^\d{4}$/.test(reply.result) &&
                   /^\d{4}$/.test(reply.dataLength);
  reply.failure = reply.complete && reply.total === "0019" &&
                  text.slice(12) === FAILURE_TAIL;
  return reply;
}

// ---------------------------------------------------------------------------
// Errors a program can branch on. Each carries the parsed reply where there
// was one.
// ---------------------------------------------------------------------------

export class AgentError extends Error {
  constructor(message, { reply = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = new.target.name;
    this.reply = reply;
  }
}

// No connection to the agent came about. `reason`: "not-running" (nothing
// answers there), "blocked" (the browser did not let the page reach the
// local network), or "unknown" (the browser cannot tell which).
export class AgentUnreachable extends AgentError {
  constructor(url, reason, options) {
    super(`could not reach the agent at ${url}` +
          (reason === "blocked" ? ": the browser blocked this page's access to the local network" :
           reason === "not-running" ? ": it is not running, or listens on another port" : ""), options);
    this.url = url;
    this.reason = reason;
  }
}

// The agent refused the message without asking the terminal: an unknown
// transaction code or command, or an AJAX GET while its setting GET is off.
export class MessageRefused extends AgentError {}
// The terminal is busy with another exchange.
export class TerminalBusy extends AgentError {}
// The terminal did not acknowledge the request.
export class NoAcknowledgement extends AgentError {}
// The payment was cancelled, refused by the terminal, or not answered.
export class PaymentCancelled extends AgentError {}
// The terminal's answer began but did not end in time.
export class IncompleteAnswer extends AgentError {}
// The agent could not open the terminal's serial port.
export class PortNotOpened extends AgentError {}
// The print component did not print.
export class PrintFailed extends AgentError {}
// The message went out and the connection ended before any reply: the
// payment may have gone through. recover() asks the agent what it stored.
export class ReplyLost extends AgentError {}

const FAILURES = {
  "0000": [IncompleteAnswer, "the terminal's answer did not end in time"],
  "0001": [PortNotOpened, "the terminal's port could not be opened"],
  "0002": [TerminalBusy, "the terminal is busy with another exchange"],
  "0003": [NoAcknowledgement, "the terminal did not acknowledge the request"],
  "0004": [PaymentCancelled, "cancelled, refused by the terminal, or not answered"],
  "0099": [MessageRefused, "refused by the agent: unknown transaction code, or GET not enabled"],
};

// The reply of `kind` ("PAY", "PRNT", ...) as a result, or the error it
// stands for.
function judge(text, kind) {
  const reply = parseReply(text);
  if (!reply.complete) {
    return new AgentError("empty or short reply: the agent could not load Telquin.dll or " +
                          "OrvaPrintV105.dll (see its log)", { reply });
  }
  // LAST hands back a stored reply, a stored failure reply too (an answer
  // that did not end is stored): it is what the caller asked for.
  if (kind === "LAST") return reply;
  if (reply.failure) {
    if (kind === "PRNT" && reply.result !== "0099") {
      return new PrintFailed(`the print component did not print (result ${Number(reply.result)})`, { reply });
    }
    const [Class, why] = FAILURES[reply.result] ?? [AgentError, `failed with result ${reply.result}`];
    return new Class(why, { reply });
  }
  if (reply.result === "0014") return new MessageRefused("the agent did not understand the message", { reply });
  return reply;
}

// ---------------------------------------------------------------------------
// Talking to the agent: one connection (WebSocket) or one request (AJAX)
// per message.
// ---------------------------------------------------------------------------

export const DEFAULT_PORTS = Object.freeze({ websocket: 8088, ajax: 9088 });
// The terminal waits up to 100 seconds for the customer; the exchange
// around that wait and the agent's own steps take a few seconds more.
export const PAYMENT_TIMEOUT_MS = 130_000;
const COMMAND_TIMEOUT_MS = 30_000;
const RECOVER_TIMEOUT_MS = 60_000;
const RETRY_MS = 500;
// After a cancel, the agent answers the payment once the terminal has let
// go; an agent that stays silent longer is given up on (outcome unknown).
const CANCEL_GRACE_MS = 30_000;

const urlHost = (host) => (host.includes(":") && !host.startsWith("[") ? `[${host}]` : host);
const decoder = new TextDecoder();
const asText = (data) => (typeof data === "string" ? data : decoder.decode(data));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Local Network Access: a page from an origin the browser counts as public
// reaches the loopback address only once the user (or a policy) allowed
// it. The browser tells the state by the permission "loopback-network"
// ("local-network-access" in older versions); null outside browsers and
// where it knows neither name.
async function loopbackPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions) return null;
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // not a permission this browser knows
    }
  }
  return null;
}

// Why nothing answered at `url`: Node.js names a refused connection; a
// browser only tells whether it let the page try.
async function unreachable(url, cause) {
  const code = cause?.code ?? cause?.cause?.code;
  let reason = "unknown";
  if (code === "ECONNREFUSED") {
    reason = "not-running";
  } else {
    const permission = await loopbackPermission();
    if (permission === "denied") reason = "blocked";
    else if (permission === "granted") reason = "not-running";
  }
  return new AgentUnreachable(url, reason, { cause });
}

class WebSocketLink {
  constructor(host, port, WebSocketClass) {
    this.url = `ws://${urlHost(host)}:${port}/VEVU`;
    this.cancelUrl = `ws://${urlHost(host)}:${port + 1}/`;
    this.WebSocket = WebSocketClass;
  }

  // Sends `text` as one text frame on a connection of its own and resolves
  // with the one reply; the agent then closes the connection. `abandon`
  // closes it early.
  exchange(text) {
    let socket;
    const done = new Promise((resolve, reject) => {
      socket = new this.WebSocket(this.url);
      let opened = false;
      let replied = false;
      let failure;
      socket.onopen = () => {
        opened = true;
        socket.send(text);
      };
      socket.onmessage = (event) => {
        replied = true;
        resolve(asText(event.data));
        socket.close();
      };
      socket.onerror = (event) => { failure = event?.error ?? event; };
      socket.onclose = async (event) => {
        if (replied) return;
        reject(opened ? new ReplyLost(`the connection closed before a reply (code ${event.code})`)
                      : await unreachable(this.url, failure));
      };
    });
    return { done, abandon: () => socket?.close() };
  }

  // Any connection to the port above makes the agent cancel the running
  // payment; the agent closes it without a handshake.
  cancel() {
    return new Promise((resolve) => {
      const socket = new this.WebSocket(this.cancelUrl);
      socket.onerror = () => {};
      socket.onclose = () => resolve(null);
    });
  }
}

class AjaxLink {
  constructor(host, port, fetchFunction, method) {
    this.url = `http://${urlHost(host)}:${port}/`;
    this.cancelUrl = `http://${urlHost(host)}:${port + 1}/`;
    this.fetch = fetchFunction;
    this.method = method;
  }

  // A POST whose body is the message as text/plain, which keeps it a
  // simple cross-origin request (the agent answers no preflight). The agent
  // percent-decodes the body, so "%" travels as "%25".
  // With GET (served only where the agent's setting GET is Y) the message
  // is the percent-encoded query.
  async post(url, text, signal, method = "POST") {
    let response;
    try {
      response = method === "GET"
        ? await this.fetch(`${url}?${encodeURIComponent(text)}`, { cache: "no-store", signal })
        : await this.fetch(url, { method: "POST", body: text.replace(/%/g, "%25"), cache: "no-store", signal });
    } catch (err) {
      if (signal?.aborted) throw err;
      // The request may have reached the agent and lost its answer: an
      // agent that answers now (any status, read or not) was there.
      if (await this.answers(url)) throw new ReplyLost("the connection ended before a reply", { cause: err });
      throw await unreachable(url, err);
    }
    if (response.status !== 200) {
      throw new AgentError(`the agent answered ${response.status} ${response.statusText}`);
    }
    return response.text();
  }

  // The agent answers a HEAD with 503 and hands it to no one.
  async answers(url) {
    try {
      await this.fetch(url, { method: "HEAD", mode: "no-cors", cache: "no-store" });
      return true;
    } catch {
      return false;
    }
  }

  exchange(text) {
    const controller = new AbortController();
    return { done: this.post(this.url, text, controller.signal, this.method),
             abandon: () => controller.abort() };
  }

  // The second server, on the port above, takes a STOP while the first is
  // busy with the payment.
  cancel() {
    return this.post(this.cancelUrl, command("STOP"));
  }
}

export class Agent {
  #link;

  constructor({ mode = "websocket", host = "127.0.0.1", port, WebSocket: WebSocketClass,
                fetch: fetchFunction, method = "POST" } = {}) {
    if (!(mode in DEFAULT_PORTS)) throw new RangeError(`mode must be "websocket" or "ajax", not ${JSON.stringify(mode)}`);
    port ??= DEFAULT_PORTS[mode];
    if (!Number.isInteger(port) || port < 1 || port > 65534) {
      throw new RangeError("port must be a whole number from 1 to 65534 (the agent also uses the one above)");
    }
    this.mode = mode;
    this.host = host;
    this.port = port;
    // Where messages go, and where a cancel goes.
    const base = mode === "websocket" ? "ws" : "http";
    this.url = `${base}://${urlHost(host)}:${port}/${mode === "websocket" ? "VEVU" : ""}`;
    this.cancelUrl = `${base}://${urlHost(host)}:${port + 1}/`;
    if (mode === "websocket") {
      WebSocketClass ??= globalThis.WebSocket;
      if (!WebSocketClass) throw new TypeError("no WebSocket here: pass one, e.g. the ws package's");
      this.#link = new WebSocketLink(host, port, WebSocketClass);
    } else {
      fetchFunction ??= globalThis.fetch?.bind(globalThis);
      if (!fetchFunction) throw new TypeError("no fetch here: pass one");
      if (method !== "POST" && method !== "GET") throw new RangeError('method must be "POST" or "GET"');
      this.#link = new AjaxLink(host, port, fetchFunction, method);
    }
  }

  // A payment. Aborting `signal` (or the timeout) asks the agent to cancel
  // and rejects with an AbortError (TimeoutError) once the agent has
  // answered the payment itself, so the terminal has let go; a payment
  // that succeeded all the same resolves, since the card was charged.
  pay(transactionCode, data, { signal, timeout = PAYMENT_TIMEOUT_MS } = {}) {
    return this.#send(payment(transactionCode, data), "PAY", { signal, timeout, cancel: true });
  }

  // Cancels the payment the agent is running, whoever started it: a
  // connection to the port above (WebSocket), or a STOP to it (AJAX),
  // whose reply it resolves with (null over WebSocket).
  async cancel() {
    const text = await this.#link.cancel();
    return text === null ? null : parseReply(text);
  }

  last(options) { return this.#send(command("LAST"), "LAST", options); }
  print(text, options) { return this.#send(print(text), "PRNT", options); }
  signature(data, fileName, options) { return this.#send(signature(data, fileName), "SBMP", options); }
  // Any message body, sent as it is (the agent judges it): time enough
  // for a payment.
  raw(body, { signal, timeout = PAYMENT_TIMEOUT_MS } = {}) {
    return this.#send(request(body), "RAW", { signal, timeout });
  }

  // Restarts the agent and resolves once the new one answers.
  async restart({ signal, timeout = RECOVER_TIMEOUT_MS } = {}) {
    try {
      await this.#send(command("RRUN"), "RRUN", { signal, timeout });
    } catch (err) {
      // The agent may end before its reply leaves.
      if (!(err instanceof ReplyLost)) throw err;
    }
    await this.recover({ signal, timeout });
  }

  // After a lost reply: waits until the agent answers and returns what LAST
  // holds, the latest reply it stored, with `stored` false when it holds
  // none. One slot: a later payment's reply replaces it.
  async recover({ signal, timeout = RECOVER_TIMEOUT_MS } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      signal?.throwIfAborted();
      try {
        const reply = await this.#send(command("LAST"), "LAST", { signal, timeout: COMMAND_TIMEOUT_MS });
        return { ...reply, stored: !(reply.dataLength === "0032" && reply.total === "0044") };
      } catch (err) {
        const retry = err instanceof AgentUnreachable && err.reason !== "blocked" || err instanceof ReplyLost;
        if (!retry || Date.now() + RETRY_MS > deadline) throw err;
      }
      await sleep(RETRY_MS);
    }
  }

  async #send(text, kind, { signal, timeout = COMMAND_TIMEOUT_MS, cancel = false } = {}) {
    signal?.throwIfAborted();
    const { done, abandon } = this.#link.exchange(text);
    let stopped = null;
    let grace;
    let giveUp;
    const given = new Promise((resolve) => { giveUp = resolve; });
    const stop = (reason) => {
      if (stopped) return;
      stopped = reason;
      if (cancel) {
        // The payment's own reply still comes, once the terminal let go.
        this.#link.cancel().catch(() => {});
        grace = setTimeout(() => {
          stopped = new ReplyLost("no reply to the payment after the cancel: its outcome is unknown; " +
                                  "recover() tells what the agent stored");
          abandon();
          giveUp();
        }, CANCEL_GRACE_MS);
      } else {
        abandon();
        giveUp();
      }
    };
    const onAbort = () => stop(new DOMException("the request was cancelled", "AbortError"));
    signal?.addEventListener("abort", onAbort, { once: true });
    const timer = setTimeout(() => stop(new DOMException(`no reply within ${timeout} ms`, "TimeoutError")), timeout);
    try {
      const replyText = await Promise.race([done, given.then(() => null)]);
      if (replyText !== null) {
        const result = judge(replyText, kind);
        if (!(result instanceof Error)) return result;
        // The agent's answer to the cancelled payment, for a page that
        // shows it.
        if (stopped) stopped.reply = result.reply;
        throw stopped ?? result;
      }
      throw stopped;
    } catch (err) {
      // A connection that ended without a reply leaves the outcome
      // unknown, cancelled or not.
      if (err instanceof ReplyLost) throw err;
      throw stopped ?? err;
    } finally {
      clearTimeout(timer);
      clearTimeout(grace);
      signal?.removeEventListener("abort", onAbort);
      done.catch(() => {});
    }
  }
}
