// The general pasteboard over Qt's clipboard: the X clipboard selection, with our pasteboard types
// carried as MIME types.
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QList>
#include <QMimeData>
#include <QObject>
#include <QUrl>

#include <atomic>
#include <stdexcept>

#include "platform/pasteboard/Pasteboard.h"

namespace pasteboard {

namespace {

class SystemPasteboard final : public Pasteboard {
public:
    SystemPasteboard() {
        auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!application) throw std::runtime_error("The system pasteboard needs the app's window system, and none runs.");
        m_clipboard = QGuiApplication::clipboard();
        QObject::connect(m_clipboard, &QClipboard::dataChanged, &m_context, [this] { ++m_changeCount; });
    }

    int64_t changeCount() const override { return m_changeCount; }

    std::vector<Item> items() const override {
        const QMimeData* data = m_clipboard->mimeData(QClipboard::Clipboard);
        std::vector<Item> list;
        if (!data) return list;
        Item first;
        auto bytes = [](const QByteArray& array) { return std::vector<uint8_t>(array.begin(), array.end()); };
        if (data->hasText()) first[std::string(Type::text)] = bytes(data->text().toUtf8());
        if (data->hasFormat("image/png")) first[std::string(Type::png)] = bytes(data->data("image/png"));
        if (data->hasHtml()) first[std::string(Type::html)] = bytes(data->html().toUtf8());
        // The password managers' hint marks the contents as concealed when it says "secret".
        if (data->data(QString::fromUtf8(concealedMIME.data(), qsizetype(concealedMIME.size()))).trimmed() == "secret")
            first[std::string(Type::concealed)] = {};
        std::vector<Item> files;
        for (const QUrl& url : data->urls()) {
            if (!url.isLocalFile()) continue;
            QByteArray encoded = url.toEncoded();
            files.push_back(Item{{std::string(Type::fileURL), bytes(encoded)}});
        }
        if (!files.empty()) {
            // Text that only spells out the files' URLs is not a second content.
            first.erase(std::string(Type::text));
            for (auto& [type, value] : first) files.front()[type] = value;
            return files;
        }
        if (!first.empty()) list.push_back(std::move(first));
        return list;
    }

    void setItems(std::vector<Item> items) override {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const auto& item : items) {
            for (const auto& [type, value] : item) {
                QByteArray array(reinterpret_cast<const char*>(value.data()), qsizetype(value.size()));
                if (type == Type::text) data->setText(QString::fromUtf8(array));
                else if (type == Type::html) data->setHtml(QString::fromUtf8(array));
                else if (type == Type::fileURL) urls.push_back(QUrl::fromEncoded(array));
                else if (type == Type::concealed) data->setData(QString::fromUtf8(concealedMIME.data(), qsizetype(concealedMIME.size())), "secret");
                else if (auto mime = mimeType(type)) data->setData(QString::fromStdString(*mime), array);
            }
        }
        if (!urls.isEmpty()) data->setUrls(urls);
        m_clipboard->setMimeData(data, QClipboard::Clipboard);
        // Qt reports the change too, but only once the event loop runs: the count moves now.
        ++m_changeCount;
    }

private:
    QClipboard* m_clipboard = nullptr;
    QObject m_context;
    std::atomic<int64_t> m_changeCount{0};
};

}  // namespace

std::shared_ptr<Pasteboard> systemPasteboard() {
    static std::shared_ptr<Pasteboard> shared = std::make_shared<SystemPasteboard>();
    return shared;
}

}  // namespace pasteboard
