// Speaks to `BriselMachine --mcp` as a coding agent's MCP client does, over the relay's standard input
// and output, and prints one line per check: "ok <name>" or "fail <name>: <why>".
// Arguments: the relay program, the control folder, the machine's UUID, the control server's pid.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";

const [relay, folder, machine, serverPid] = process.argv.slice(2);
const results = [];
const check = (name, ok, why = "") => results.push(ok ? `ok ${name}` : `fail ${name}: ${why}`);
const whenOff = "brisel_start starts it: it, brisel_stop and the snapshot tools work whether this VM runs or not.";

const transport = new StdioClientTransport({ command: relay, args: [folder, "--mcp", machine], stderr: "inherit" });
const client = new Client({ name: "claude-code", version: "1.0.0" });
await client.connect(transport);

const info = client.getServerVersion();
check("initialize", info?.name === "brisel" && info?.version === "2.0", JSON.stringify(info));
check("instructions", /work through Brisel whether or not this VM runs/.test(client.getInstructions() ?? ""));

const { tools } = await client.listTools();
const expected = ["brisel_status", "brisel_act", "brisel_tree", "brisel_observe", "brisel_screenshot",
  "brisel_mouse_move", "brisel_mouse_button", "brisel_scroll", "brisel_key", "brisel_release_input",
  "brisel_mask", "brisel_exec", "brisel_exec_admin", "brisel_exec_result",
  "brisel_start", "brisel_stop", "brisel_snapshots", "brisel_take_snapshot", "brisel_revert_snapshot",
  "brisel_delete_snapshot"];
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

// Answered by the machine's own control server through the relay.
const status = await client.callTool({ name: "brisel_status", arguments: {} });
check("relayed status", status.structuredContent?.enabled === true && status.structuredContent?.controller === "free",
  JSON.stringify(status));
const mask = await client.callTool({ name: "brisel_mask", arguments: { on: true, message: "Through the relay" } });
check("relayed mask", mask.structuredContent?.state === "on", JSON.stringify(mask));

// Answered by the main app's stand-in.
const snapshots = await client.callTool({ name: "brisel_snapshots", arguments: {} });
check("host tool", snapshots.structuredContent?.snapshots?.[0]?.name === "Clean" &&
  snapshots.structuredContent?.snapshots?.[0]?.takenBy === "outside" &&
  snapshots.structuredContent?.vm?.name === "Test VM", JSON.stringify(snapshots));
const refused = await client.callTool({ name: "brisel_stop", arguments: { force: 1 } });
check("host tool refusal", refused.isError === true && refused.content?.[0]?.text === "force must be a boolean.",
  JSON.stringify(refused));

// The guest never answers a tree request: the machine's server is killed while the call waits.
const waiting = client.callTool({ name: "brisel_tree", arguments: {} }, undefined, { timeout: 30000 });
setTimeout(() => process.kill(Number(serverPid), "SIGKILL"), 500);
const ended = await waiting;
check("server killed", ended.isError === true && ended.content?.[0]?.text ===
  "The VM ended the connection before it answered, as it does when it stops. Try again.", JSON.stringify(ended));
const off = await client.callTool({ name: "brisel_status", arguments: {} });
check("machine off", off.isError === true && (off.content?.[0]?.text ?? "").endsWith(" " + whenOff),
  JSON.stringify(off));

await client.close();
console.log(results.join("\n"));
