#include "machine/cli/HostMCPServer.h"

#include "machine/agents/VMControlServer.h"

namespace brisel {

using nlohmann::json;

namespace {

json objectSchema(json properties, json required) {
    return json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)},
                {"additionalProperties", false}};
}

json annotations(bool readOnly, bool destructive) {
    return json{{"readOnlyHint", readOnly}, {"destructiveHint", destructive}, {"openWorldHint", false}};
}

json tool(const char* name, const char* description, json schema, json notes) {
    return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)},
                {"annotations", std::move(notes)}};
}

}  // namespace

const nlohmann::json& HostMCPServer::toolList() {
    static const json list = [] {
        json snapshot{{"type", "string"},
                      {"minLength", 1},
                      {"maxLength", 200},
                      {"description", "The snapshot's id from brisel_snapshots, or its name when only one snapshot has it."}};
        json tools = json::array();
        tools.push_back(tool("brisel_start",
            "Start this VM, as Brisel's Start does: a shut-down VM boots, a suspended one goes on from its saved session, a paused one resumes. Answers once it runs, waiting 45 seconds at most, with its state. Its system takes longer to be ready: brisel_status says when, with executionAvailable.",
            objectSchema(json::object(), json::array()), annotations(false, false)));
        tools.push_back(tool("brisel_stop",
            "Shut this VM down, as its system's own Shut Down does, without asking (apps with unsaved work can still hold it up). force: true turns it off at once instead, losing what isn't saved in it, and discards a suspended VM's saved session, so it boots afresh. Answers once it's off, waiting 45 seconds at most, with its state: call it again to wait more.",
            objectSchema(json{{"force", {{"type", "boolean"}, {"default", false}}}}, json::array()),
            annotations(false, true)));
        tools.push_back(tool("brisel_snapshots",
            "List this VM's snapshots, newest first: id, name, createdAt, and hasSession (it keeps the running or suspended session, which reverting goes on from). Also gives the VM's state.",
            objectSchema(json::object(), json::array()), annotations(true, false)));
        tools.push_back(tool("brisel_take_snapshot",
            "Take a snapshot of this VM, named name (default \"Snapshot N\"). A running VM's session goes in it too: it stops for a few seconds, and a macOS or Linux VM's commands from brisel_exec end. A Linux VM with GPU acceleration has to be shut down first. Returns the new snapshot.",
            objectSchema(json{{"name", {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}}}, json::array()),
            annotations(false, false)));
        tools.push_back(tool("brisel_revert_snapshot",
            "Revert this VM to a snapshot, losing what it has now. A running VM stops, and goes on from the snapshot's session if it has one, or is left shut down. A VM that isn't running is left shut down or suspended, as the snapshot was taken. Returns the VM's state after.",
            objectSchema(json{{"snapshot", snapshot}}, json::array({"snapshot"})), annotations(false, true)));
        tools.push_back(tool("brisel_delete_snapshot",
            "Delete one of this VM's snapshots for good, freeing the space only it takes.",
            objectSchema(json{{"snapshot", snapshot}}, json::array({"snapshot"})), annotations(false, true)));
        return tools;
    }();
    return list;
}

const std::string& HostMCPServer::instructions() {
    static const std::string text = VMControlServer::instructionsText() + "\n\n" +
        "brisel_start, brisel_stop, brisel_snapshots, brisel_take_snapshot, brisel_revert_snapshot and brisel_delete_snapshot work through Brisel whether or not this VM runs, and the other tools need it running. Revert or delete only when the user asked for it: what the VM has now, and a deleted snapshot, can't be brought back. Take a snapshot first to keep the current state. Turn the VM off (brisel_stop with force) only when the user asked for it, or a shutdown didn't work: what isn't saved in it is lost. After brisel_stop, a suspend, a revert, or a snapshot of a running macOS or Linux VM, input ownership and brisel_exec jobs from before are gone."
        "\n\n"
        "Brisel also has a command line, brisel, for scripts and CI on this Mac: brisel exec, brisel cp, brisel sign-in and brisel ui work on this VM by its name or ID, and brisel help lists every command. Suggest it when the user wants a script, a CI job or commands to run themselves.";
    return text;
}

}  // namespace brisel
