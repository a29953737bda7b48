// The agent side of bench/agent_link.mjs, in a process of its own so that the agent and the
// browser side do not share one event loop. Usage:
//   node bench/agent_peer.mjs URL ROOT TOKEN [TOKEN...]
// Connects one test agent per token (tests/support/test_agent.mjs) serving ROOT, prints
// "ready" once all are open, and runs until its standard input closes.
import { startTestAgent } from "../tests/support/test_agent.mjs";

const [url, root, ...tokens] = process.argv.slice(2);
const agents = [];
for (let i = 0; i < tokens.length; i += 100) {
  const batch = tokens.slice(i, i + 100).map((token) => startTestAgent({ url, token, root }));
  agents.push(...(await Promise.all(batch)));
}
process.stdout.write("ready\n");
process.stdin.resume();
process.stdin.on("end", () => {
  for (const agent of agents) agent.ws.terminate();
  process.exit(0);
});
