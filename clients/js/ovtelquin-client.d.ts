// Types of ovtelquin-client.js.

/** "VEVU", the kind of every agent message. */
export declare const KIND: "VEVU";
/** The codes a payment's data may begin with. */
export declare const TRANSACTION_CODES: readonly TransactionCode[];
/** A raw terminal command: the data goes to the terminal as it is. */
export declare const RAW_CODE: "***";
export declare const DEFAULT_PORTS: Readonly<{ websocket: 8088; ajax: 9088 }>;
/** The default time a payment may take: the terminal's 100-second wait and margin. */
export declare const PAYMENT_TIMEOUT_MS: number;

export type TransactionCode =
  | "D0" | "D1" | "D2" | "D3" | "D4" | "D5" | "D6" | "D7" | "D8"
  | "A1" | "A2" | "A3" | "A4" | "A5" | "A6" | "A7" | "A8"
  | "B1" | "B2" | "B3" | "B4" | "B5" | "B6" | "B7" | "B8"
  | "C1" | "C2" | "C3" | "C4" | "C5" | "C6" | "C7" | "C8"
  | "SC" | "***";

/** A reply of the agent, field by field, as received. */
export interface Reply {
  /** The whole reply text. */
  raw: string;
  /** Four digits: the bytes after this field (the failure reply always says "0019"). */
  total: string;
  kind: string;
  /** "0000" for success. */
  result: string;
  dataLength: string;
  /** The reply data, e.g. the terminal's answer to a payment. */
  data: string;
  /** All four header fields are there. */
  complete: boolean;
  /** The failure reply: the call's result without sign in `result`, data "VEVU1". */
  failure: boolean;
}

/** What LAST holds: the latest stored reply, or `stored` false when there is none. */
export interface Recovered extends Reply {
  stored: boolean;
}

export declare function utf8Length(text: string): number;
export declare function cp949Length(text: string): number;
export declare function request(body: string): string;
export declare function payment(transactionCode: TransactionCode, data: string): string;
export declare function command(name: "LAST" | "STOP" | "RRUN"): string;
export declare function signature(data: string, fileName: string): string;
export declare function print(text: string): string;
export declare function parseReply(text: string): Reply;

export declare class AgentError extends Error {
  /** The reply that stands for this error, where there was one. */
  readonly reply: Reply | null;
}
export declare class AgentUnreachable extends AgentError {
  readonly url: string;
  /**
   * "not-running": nothing answers there; "blocked": the browser did not let
   * the page reach the local network; "unknown": the browser cannot tell.
   */
  readonly reason: "not-running" | "blocked" | "unknown";
}
export declare class MessageRefused extends AgentError {}
export declare class TerminalBusy extends AgentError {}
export declare class NoAcknowledgement extends AgentError {}
export declare class PaymentCancelled extends AgentError {}
export declare class IncompleteAnswer extends AgentError {}
export declare class PortNotOpened extends AgentError {}
export declare class PrintFailed extends AgentError {}
/** The message was sent and the connection ended before any reply: the payment may have gone through. */
export declare class ReplyLost extends AgentError {}

/** The part of a WebSocket implementation the client uses (browsers' own, or the ws package's). */
export interface WebSocketLike {
  onopen: ((event: any) => void) | null;
  onmessage: ((event: { data: any }) => void) | null;
  onerror: ((event: any) => void) | null;
  onclose: ((event: { code: number }) => void) | null;
  send(data: string): void;
  close(): void;
}
export type WebSocketConstructor = new (url: string) => WebSocketLike;
export type FetchFunction = (input: string, init?: RequestInit) => Promise<Response>;

export interface AgentOptions {
  /** "websocket" (default) or "ajax". */
  mode?: "websocket" | "ajax";
  /** Default "127.0.0.1". */
  host?: string;
  /** Default 8088 (WebSocket) or 9088 (AJAX); the agent also uses the port above. */
  port?: number;
  /** Where there is no global WebSocket (Node.js 20): e.g. the ws package's. */
  WebSocket?: WebSocketConstructor;
  fetch?: FetchFunction;
  /** AJAX only: "POST" (default), or "GET", which the agent serves only with its setting GET=Y. */
  method?: "POST" | "GET";
}

export interface CallOptions {
  signal?: AbortSignal;
  /** Milliseconds. */
  timeout?: number;
}

export declare class Agent {
  constructor(options?: AgentOptions);
  readonly mode: "websocket" | "ajax";
  readonly host: string;
  readonly port: number;
  /** Where messages go: ws://host:port/VEVU or http://host:port/. */
  readonly url: string;
  /** Where a cancel goes: the port above. */
  readonly cancelUrl: string;
  /**
   * Pays. Aborting `signal` cancels the payment at the terminal and rejects
   * with a DOMException "AbortError" once the agent has answered it; a
   * payment that succeeded all the same resolves.
   */
  pay(transactionCode: TransactionCode, data: string, options?: CallOptions): Promise<Reply>;
  /**
   * Cancels the payment the agent is running, whoever started it. Resolves
   * with the STOP reply (AJAX) or null (WebSocket).
   */
  cancel(): Promise<Reply | null>;
  /** The latest reply the agent stored, failure replies included (`failure` true). */
  last(options?: CallOptions): Promise<Reply>;
  print(text: string, options?: CallOptions): Promise<Reply>;
  signature(data: string, fileName: string, options?: CallOptions): Promise<Reply>;
  /** Restarts the agent; resolves once the new one answers. */
  restart(options?: CallOptions): Promise<void>;
  /** Sends `body` as a message of its own. */
  raw(body: string, options?: CallOptions): Promise<Reply>;
  /** After a lost reply: waits until the agent answers and returns what LAST holds. */
  recover(options?: CallOptions): Promise<Recovered>;
}
