// The example point-of-sale page: it builds agent messages, sends each one
// to the OVTelquin agent (a WebSocket connection or an HTTP request of its
// own) and shows the reply field by field. Messages are built and sent by
// the client library (clients/js), loaded before this script in its
// classic-script form, so the page also works when opened from disk.
"use strict";

const { Agent, AgentError, AgentUnreachable, DEFAULT_PORTS, ReplyLost } = OVTelquin;

// Control bytes as their Unicode pictures (STX as ␂, ETX as ␃), so the
// raw reply can be shown and read.
const visible = (text) =>
  text.replace(/[\x00-\x1f\x7f]/g, (c) =>
    String.fromCharCode(c === "\x7f" ? 0x2421 : 0x2400 + c.charCodeAt(0)));

// The library's message builders, callable as AgentMessage from the
// browser's console. A payment is built as typed, an unknown transaction
// code included, so that the agent's own refusal can be seen.
const AgentMessage = Object.freeze({
  request: OVTelquin.request,
  payment: (code, rest) => OVTelquin.request(code + rest),
  command: OVTelquin.command,
  signature: OVTelquin.signature,
  print: OVTelquin.print,
  parseReply: OVTelquin.parseReply,
  isFailure: (reply) => reply.failure,
  visible,
  cp949Length: OVTelquin.cp949Length,
  utf8Length: OVTelquin.utf8Length,
});

// A sample of the terminal's signature data: a horizontal line across the
// middle of the 128 x 64 image. Characters 4-5 "31" mark it compressed, 8-47
// are skipped, and the rest is the run-length coded image in hex.
const SAMPLE_SIGNATURE =
  "0000" + "31" + "00" + "0".repeat(40) +
  "0138" + "FA00FF00FF0002" + "7F01" + "0101" + "FC00FF0081";

// ---------------------------------------------------------------------------
// The page.
// ---------------------------------------------------------------------------
const $ = (id) => document.getElementById(id);

// The agent the form names: a new Agent for each message, so that a
// change of the form applies to the next one.
function agentAddress() {
  const host = $("host").value.trim() || "127.0.0.1";
  const port = Number($("port").value);
  if (!Number.isInteger(port) || port < 1 || port > 65534) {
    throw new RangeError("the port must be a number from 1 to 65534");
  }
  const mode = $("mode").value;
  const get = mode === "ajax" && $("ajax-get").checked;
  return { agent: new Agent({ mode, host, port, method: get ? "GET" : "POST" }), get };
}

function showAddress() {
  try {
    const { agent } = agentAddress();
    $("request-url").textContent = agent.url + ($("ajax-get").checked ? "?<message>" : "");
    $("cancel-url").textContent = agent.cancelUrl;
  } catch (err) {
    $("request-url").textContent = $("cancel-url").textContent = `(${err.message})`;
  }
}

function showPaymentPreview() {
  try {
    $("request-preview").textContent =
      AgentMessage.payment($("tx-code").value, $("tx-data").value);
  } catch (err) {
    $("request-preview").textContent = `(${err.message})`;
  }
}

const RESULT_NOTES = {
  "0000": "success",
  "0007": "STOP passed to the terminal",
  "0014": "NO COMMAND: the agent did not understand the message",
};

// The failure reply's code is the result of the terminal link (or of the
// print component, for PRNT) without its sign.
const FAILURE_NOTES = {
  "0000": "the terminal's answer began but did not end in time",
  "0001": "the terminal's port could not be opened",
  "0002": "the terminal is busy with another payment",
  "0003": "the terminal did not acknowledge the request",
  "0004": "the payment was cancelled, refused, or not answered",
};

// `viaGet`: the message went as an AJAX GET, which the agent refuses with
// the same 0099 reply unless its setting GET is Y.
function resultNote(reply, command, viaGet) {
  if (!AgentMessage.isFailure(reply)) return RESULT_NOTES[reply.result] || "";
  if (reply.result === "0099" && viaGet) {
    return "refused: GET is not enabled in the agent (setting GET=Y), or unknown transaction code; the terminal was not asked";
  }
  if (reply.result === "0099") return "refused: unknown transaction code, the terminal was not asked";
  if (command === "PRNT") return `failed: the print component did not print (its result without sign: ${Number(reply.result)})`;
  return `failed: ${FAILURE_NOTES[reply.result] || "the call's result, without its sign"}`;
}

function lengthNotes(reply) {
  const dataBytes = AgentMessage.cp949Length(reply.data);
  const dataNote = Number(reply.dataLength) === dataBytes
    ? `${dataBytes} bytes of data in code page 949: matches`
    : `${dataBytes} bytes of data in code page 949: does not match`;
  let totalNote;
  if (AgentMessage.isFailure(reply)) {
    totalNote = "the failure reply always says 0019, although 17 bytes follow";
  } else if (Number(reply.total) === 12 + dataBytes) {
    totalNote = "12 + data length: matches";
  } else {
    totalNote = `${12 + dataBytes} bytes follow: does not match`;
  }
  return { totalNote, dataNote };
}

// Local Network Access: a page from an origin that the browser counts as
// public (a web site, unlike a file on disk or a page from this computer)
// may reach the loopback address, where the agent listens, only once the
// user has allowed it (or a policy has). The browser then answers the
// permission "loopback-network" (in versions before that name existed:
// "local-network-access"): "granted", "denied" or "prompt". Null where the
// browser knows neither name.
async function loopbackPermission() {
  if (!navigator.permissions) return null;
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // not a permission this browser knows
    }
  }
  return null;
}

const ALLOW_STEPS =
  "click the icon at the left of the address bar, open the site settings " +
  "and set “Apps on device” (in older versions “Local network access”) to Allow, " +
  "then send again. On a shop PC that an administrator manages, ask the administrator " +
  "to allow this site by the browser policy LoopbackNetworkAllowedForUrls.";

const HTTPS_HELP =
  "This page is not served over https, and the browser lets only secure (https) pages " +
  "reach the local network, whatever the settings: ask whoever runs this site to serve it over https.";

// What the page says when no connection to the agent at `url` came about:
// the state of the reply section, the status and, where the browser may be
// the cause, how to allow the page. A refused connection and an agent that
// is not running fail alike; the permission tells them apart where it can.
async function explainUnreachable(url) {
  const permission = await loopbackPermission();
  if (permission === "denied") {
    return {
      state: "blocked",
      why: `the browser blocked this page's access to the local network, where the agent listens ` +
           `(${url}); the message was not sent`,
      help: window.isSecureContext ? `To allow it, ${ALLOW_STEPS}` : HTTPS_HELP,
    };
  }
  if (permission === "granted") {
    return {
      state: "unreachable",
      why: `could not connect to the agent at ${url}: it is not running, or it listens on another port`,
      help: "",
    };
  }
  return {
    state: "unreachable",
    why: `could not connect to the agent at ${url}: it is not running, or the browser blocked ` +
         "this page's access to the local network",
    help: `If the browser blocked it, ${ALLOW_STEPS}`,
  };
}

let exchangeCount = 0;

function setState(state, status, help = "") {
  $("reply").dataset.state = state;
  $("status").textContent = status;
  $("access-help").textContent = help;
  $("access-help").hidden = help === "";
}

function addHistory(label, outcome) {
  const item = document.createElement("li");
  item.textContent = `${label}: ${outcome}`;
  $("history").prepend(item);
}

function showReply(label, command, text, viaGet = false) {
  const reply = AgentMessage.parseReply(text);
  $("reply-raw").textContent = visible(text);
  $("reply-total").textContent = reply.total;
  $("reply-kind").textContent = reply.kind;
  $("reply-result").textContent = reply.result;
  $("reply-data-length").textContent = reply.dataLength;
  $("reply-data").textContent = visible(reply.data);
  if (text === "") {
    $("reply-total-note").textContent = "";
    $("reply-result-note").textContent =
      "empty reply: the agent could not load its libraries (see its log)";
    $("reply-data-length-note").textContent = "";
  } else {
    const notes = lengthNotes(reply);
    $("reply-total-note").textContent = notes.totalNote;
    $("reply-result-note").textContent = resultNote(reply, command, viaGet);
    $("reply-data-length-note").textContent = notes.dataNote;
  }
  setState("replied", `Reply to ${label} received.`);
  addHistory(label, visible(text) || "(empty reply)");
}

function clearReply() {
  for (const id of ["reply-raw", "reply-total", "reply-total-note", "reply-kind", "reply-result",
                    "reply-result-note", "reply-data-length", "reply-data-length-note", "reply-data"]) {
    $(id).textContent = "";
  }
}

// Sends one message and shows what comes back. `label` names the message
// in the status line; `command` is its command ("PAY" for a payment);
// `send(agent)` sends it. The page waits as long as a payment may take,
// whatever the message.
async function exchange(label, command, send) {
  let address;
  let pending;
  try {
    address = agentAddress();
    pending = send(address.agent, { timeout: OVTelquin.PAYMENT_TIMEOUT_MS });
  } catch (err) {
    setState("error", `${label} not sent: ${err.message}`);
    return;
  }
  const number = ++exchangeCount;
  $("reply").dataset.exchange = String(number);
  clearReply();
  setState("waiting", `${label} sent, waiting for the reply...`);
  let reply;
  try {
    reply = (await pending).raw;
  } catch (err) {
    // A failure or refusal is a reply too: the page shows it field by field.
    if (err instanceof AgentError && err.reply) {
      reply = err.reply.raw;
    } else {
      let outcome = { state: "closed", why: `no reply: ${err.message}`, help: "" };
      if (command === "RRUN" && err instanceof ReplyLost) {
        // RRUN ends the agent before it replies; a new agent takes its place.
        outcome.why = "no reply: the agent restarts itself and does not answer RRUN";
      } else if (err instanceof AgentUnreachable) {
        outcome = await explainUnreachable(err.url);
      }
      if (number === exchangeCount) setState(outcome.state, `${label}: ${outcome.why}.`, outcome.help);
      addHistory(label, outcome.why);
      return;
    }
  }
  if (number === exchangeCount) showReply(label, command, reply, address.get);
  else addHistory(label, visible(reply) || "(empty reply)");
}

async function cancel() {
  let address;
  try {
    address = agentAddress();
  } catch (err) {
    $("status").textContent = `Cancel not sent: ${err.message}`;
    return;
  }
  addHistory("Cancel", `sent to ${address.agent.cancelUrl}`);
  try {
    const reply = await address.agent.cancel();
    if (reply !== null) addHistory("Cancel", visible(reply.raw) || "(empty reply)");
  } catch (err) {
    addHistory("Cancel", `no reply: ${err.message}`);
  }
}

// A port still at the other mode's default follows the mode; one the user
// typed stays.
function changeMode() {
  const mode = $("mode").value;
  const port = Number($("port").value);
  for (const [name, defaultPort] of Object.entries(DEFAULT_PORTS)) {
    if (name !== mode && port === defaultPort) $("port").value = String(DEFAULT_PORTS[mode]);
  }
  $("ajax-get").disabled = mode !== "ajax";
  if (mode !== "ajax") $("ajax-get").checked = false;
  showAddress();
}

function init() {
  $("sign-data").value = SAMPLE_SIGNATURE;
  for (const id of ["host", "port"]) $(id).addEventListener("input", showAddress);
  $("ajax-get").addEventListener("change", showAddress);
  $("mode").addEventListener("change", changeMode);
  for (const id of ["tx-code", "tx-data"]) $(id).addEventListener("input", showPaymentPreview);

  $("payment-form").addEventListener("submit", (event) => {
    event.preventDefault();
    exchange("Payment", "PAY", (agent, options) =>
      agent.raw($("tx-code").value + $("tx-data").value, options));
  });
  $("cancel").addEventListener("click", cancel);
  // STOP and RRUN go as messages of their own to the agent's port, as a
  // page may send them; raw() leaves judging them to the agent.
  for (const name of ["LAST", "STOP", "RRUN"]) {
    $(`cmd-${name.toLowerCase()}`).addEventListener("click",
      () => exchange(name, name, (agent, options) => agent.raw(name, options)));
  }
  $("cmd-sbmp").addEventListener("click", () =>
    exchange("SBMP", "SBMP", (agent, options) =>
      agent.signature($("sign-data").value.trim(), $("sign-file").value, options)));
  $("cmd-prnt").addEventListener("click", () =>
    exchange("PRNT", "PRNT", (agent, options) => agent.print($("print-text").value, options)));

  changeMode(); // a reloaded page may come back with AJAX chosen
  showPaymentPreview();
}

init();
