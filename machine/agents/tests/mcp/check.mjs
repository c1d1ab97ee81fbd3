// Speaks to a machine's control socket as a coding agent's MCP client does, through socat, and prints
// one line per check: "ok <name>" or "fail <name>: <why>". Arguments: the socket's path.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";

const socket = process.argv[2];
const results = [];
const check = (name, ok, why = "") => results.push(ok ? `ok ${name}` : `fail ${name}: ${why}`);

const transport = new StdioClientTransport({ command: "socat", args: ["-", `UNIX-CONNECT:${socket}`] });
const client = new Client({ name: "claude-code", version: "1.0.0" });
await client.connect(transport);

// Every message that reaches the client, to see that a cancelled call never answers.
const seen = [];
const deliver = transport.onmessage;
transport.onmessage = (message) => { seen.push(message); deliver(message); };

const info = client.getServerVersion();
check("initialize", info?.name === "brisel" && info?.version === "2.0", JSON.stringify(info));

const { tools } = await client.listTools();
const expected = ["brisel_status", "brisel_act", "brisel_tree", "brisel_observe", "brisel_screenshot",
  "brisel_mouse_move", "brisel_mouse_button", "brisel_scroll", "brisel_key", "brisel_release_input",
  "brisel_mask", "brisel_exec", "brisel_exec_admin", "brisel_exec_result"];
check("tools in order", JSON.stringify(tools.map((t) => t.name)) === JSON.stringify(expected),
  tools.map((t) => t.name).join(","));
const ajv = new Ajv({ strict: true, strictRequired: false });
ajv.addFormat("uuid", /^[0-9a-fA-F-]{36}$/);
for (const tool of tools) {
  try {
    ajv.compile(tool.inputSchema);
    check(`schema ${tool.name}`, true);
  } catch (error) {
    check(`schema ${tool.name}`, false, String(error));
  }
}

const status = await client.callTool({ name: "brisel_status", arguments: {} });
check("status", status.structuredContent?.enabled === true && status.structuredContent?.controller === "free",
  JSON.stringify(status.structuredContent));

const up = await client.callTool({ name: "brisel_mask", arguments: { on: true, message: "Checking the mask" } });
check("mask on", up.structuredContent?.state === "on" && up.structuredContent?.yours === true, JSON.stringify(up));
const down = await client.callTool({ name: "brisel_mask", arguments: { on: false } });
check("mask off", down.structuredContent?.state === "off", JSON.stringify(down));

// The guest never answers a tree request: the SDK times the call out and cancels it.
let timedOut = false;
try {
  await client.callTool({ name: "brisel_tree", arguments: {} }, undefined, { timeout: 300 });
} catch (error) {
  timedOut = /timed out/i.test(String(error));
}
check("timed-out call", timedOut);
const before = seen.length;
await new Promise((resolve) => setTimeout(resolve, 1500));
await client.ping();
check("no late answer", seen.length === before + 1, JSON.stringify(seen.slice(before)));

await client.close();
console.log(results.join("\n"));
