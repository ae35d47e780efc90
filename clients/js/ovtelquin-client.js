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
