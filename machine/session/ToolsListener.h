#pragma once
// A listener for the guest tools' connection over a socket-device port: whether a connection is up.
namespace brisel {

class ToolsListener {
public:
    virtual ~ToolsListener();
    virtual bool hasConnection() const = 0;
};

}  // namespace brisel
