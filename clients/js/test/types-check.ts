// Compiled with tsc --strict --noEmit: the declarations describe the module
// as an integrator uses it, and refuse what the agent would refuse.
import {
  Agent, AgentUnreachable, ReplyLost, PaymentCancelled, parseReply, payment, type Reply, type Recovered,
} from "../ovtelquin-client.js";

async function checkout(agent: Agent, signal: AbortSignal): Promise<string> {
  try {
    const reply: Reply = await agent.pay("D1", "0000001000", { signal, timeout: 130_000 });
    return reply.data;
  } catch (err) {
    if (err instanceof ReplyLost) {
      const last: Recovered = await agent.recover();
      return last.stored ? last.data : "";
    }
    if (err instanceof AgentUnreachable && err.reason === "blocked") return "allow the local network";
    if (err instanceof PaymentCancelled) return err.reply?.result ?? "";
    throw err;
  }
}

const agent = new Agent({ mode: "ajax", port: 9088 });
void checkout(agent, new AbortController().signal);
void agent.print("합계 1,000원");
void agent.signature("0138FA00", "Signdata.bmp");
void agent.restart();
const mode: "websocket" | "ajax" = agent.mode;
const text: string = payment("***", "VER");
const fields: Reply = parseReply(text);
void mode;
void fields;

// @ts-expect-error an unknown transaction code
void agent.pay("D9", "0000001000");
// @ts-expect-error a mode the agent has not
new Agent({ mode: "http" });
// @ts-expect-error LAST takes no arguments
void agent.last("x");
