#include "platform/vision/TextRecognizer.h"

#include "platform/vision/RecognitionLanguages.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace vision {
namespace {

using Engine = std::unique_ptr<tesseract::TessBaseAPI>;

// Idle engines by language set ("eng+deu"). An engine is taken out for one request and put back
// after it, so there are as many as requests ever ran at once.
class EnginePool {
public:
    static EnginePool& shared() {
        static EnginePool* pool = new EnginePool;  // engines live until the process ends
        return *pool;
    }

    Engine take(const std::string& languages) {
        {
            std::lock_guard lock(m_mutex);
            auto& idle = m_idle[languages];
            if (!idle.empty()) {
                Engine engine = std::move(idle.back());
                idle.pop_back();
                return engine;
            }
        }
        return start(languages);
    }

    void give(const std::string& languages, Engine engine) {
        engine->Clear();
        std::lock_guard lock(m_mutex);
        m_idle[languages].push_back(std::move(engine));
    }

    size_t idleCount() {
        std::lock_guard lock(m_mutex);
        size_t count = 0;
        for (const auto& [key, engines] : m_idle)
            count += engines.size();
        return count;
    }

private:
    static Engine start(const std::string& languages) {
        static std::once_flag once;
        // The network code parallelises its layers with OpenMP; a parallel region then gets a team of
        // one, so recognition stays on the caller's thread however many workers run.
        std::call_once(once, [] { omp_set_max_active_levels(0); });

        auto engine = std::make_unique<tesseract::TessBaseAPI>();
        // The dictionaries would "correct" what the screen shows (names, paths, commands) into words;
        // recognition reads characters as drawn.
        std::vector<std::string> names{"load_system_dawg", "load_freq_dawg", "load_unambig_dawg",
                                       "load_punc_dawg", "load_number_dawg", "load_bigram_dawg"};
        std::vector<std::string> values(names.size(), "0");
        const std::string folder = trainedDataFolder();
        if (engine->Init(folder.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
                         false) != 0)
            return nullptr;
        engine->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
        engine->SetVariable("debug_file", "/dev/null");
        return engine;
    }

    std::mutex m_mutex;
    std::map<std::string, std::vector<Engine>> m_idle;
};

std::optional<std::string> languageSet(const std::vector<std::string>& codes) {
    const std::vector<std::string> wanted = codes.empty() ? supportedRecognitionLanguages() : codes;
    std::vector<std::string> data;
    for (const auto& code : wanted) {
        auto file = trainedDataFor(code);
        if (!file)
            return std::nullopt;
        if (std::find(data.begin(), data.end(), *file) == data.end())
            data.push_back(*file);
    }
    if (data.empty())
        return std::nullopt;
    std::string joined;
    for (const auto& file : data)
        joined += (joined.empty() ? "" : "+") + file;
    return joined;
}

// Luma (BT.601 weights) of every pixel: the recogniser binarises gray pictures itself, and a gray
// copy makes both pixel layouts read the same.
std::vector<uint8_t> grayPixels(const graphics::Image& image) {
    const int64_t w = image.width(), h = image.height();
    std::vector<uint8_t> gray(static_cast<size_t>(w * h));
    const bool bgr = image.layout() == graphics::PixelLayout::bgrx;
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* row = image.pixels() + y * image.stride();
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t* p = row + 4 * x;
            const unsigned r = bgr ? p[2] : p[0], g = p[1], b = bgr ? p[0] : p[2];
            gray[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
        }
    }
    return gray;
}

NormalizedRect normalized(int left, int top, int right, int bottom, double w, double h) {
    return {left / w, 1.0 - bottom / h, (right - left) / w, (bottom - top) / h};
}

NormalizedRect united(const NormalizedRect& a, const NormalizedRect& b) {
    const double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const double x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<RecognizedText> readLines(tesseract::TessBaseAPI& engine, double w, double h) {
    using tesseract::RIL_SYMBOL;
    using tesseract::RIL_TEXTLINE;
    using tesseract::RIL_WORD;
    std::vector<RecognizedText> lines;
    std::unique_ptr<tesseract::ResultIterator> it(engine.GetIterator());
    if (!it || it->Empty(RIL_SYMBOL))
        return lines;
    int left = 0, top = 0, right = 0, bottom = 0;
    do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(RIL_SYMBOL));
        if (!text || !text[0])
            continue;
        if (it->IsAtBeginningOf(RIL_TEXTLINE) || lines.empty()) {
            RecognizedText line;
            it->BoundingBox(RIL_TEXTLINE, &left, &top, &right, &bottom);
            line.box = normalized(left, top, right, bottom, w, h);
            line.confidence = std::clamp(it->Confidence(RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
            lines.push_back(std::move(line));
        }
        RecognizedText& line = lines.back();
        if (it->IsAtBeginningOf(RIL_WORD) || line.words.empty()) {
            if (!line.string.empty())
                line.string += ' ';
            RecognizedWord word;
            word.offset = line.string.size();
            it->BoundingBox(RIL_WORD, &left, &top, &right, &bottom);
            word.box = normalized(left, top, right, bottom, w, h);
            word.confidence = std::clamp(it->Confidence(RIL_WORD) / 100.0f, 0.0f, 1.0f);
            line.words.push_back(std::move(word));
        }
        RecognizedSymbol symbol;
        symbol.text = text.get();
        symbol.offset = line.string.size();
        it->BoundingBox(RIL_SYMBOL, &left, &top, &right, &bottom);
        symbol.box = normalized(left, top, right, bottom, w, h);
        symbol.confidence = std::clamp(it->Confidence(RIL_SYMBOL) / 100.0f, 0.0f, 1.0f);
        line.string += symbol.text;
        line.words.back().text += symbol.text;
        line.symbols.push_back(std::move(symbol));
    } while (it->Next(RIL_SYMBOL));
    return lines;
}

}  // namespace

std::optional<NormalizedRect> RecognizedText::boxFor(size_t offset, size_t length) const {
    if (offset > string.size() || length > string.size() - offset)
        return std::nullopt;
    std::optional<NormalizedRect> box;
    for (const auto& symbol : symbols) {
        if (symbol.offset < offset || symbol.offset + symbol.text.size() > offset + length)
            continue;
        box = box ? united(*box, symbol.box) : symbol.box;
    }
    return box;
}

std::optional<std::vector<RecognizedText>> recognizeText(const graphics::Image& image,
                                                         const TextRecognitionRequest& request) {
    if (image.width() <= 0 || image.height() <= 0 || image.width() > INT32_MAX / 4 || image.height() > INT32_MAX)
        return std::nullopt;
    const auto languages = languageSet(request.languages);
    if (!languages)
        return std::nullopt;
    Engine engine = EnginePool::shared().take(*languages);
    if (!engine)
        return std::nullopt;
    const std::vector<uint8_t> gray = grayPixels(image);
    const int w = static_cast<int>(image.width()), h = static_cast<int>(image.height());
    engine->SetImage(gray.data(), w, h, 1, w);
    engine->SetSourceResolution(96);
    std::optional<std::vector<RecognizedText>> lines;
    if (engine->Recognize(nullptr) == 0)
        lines = readLines(*engine, w, h);
    EnginePool::shared().give(*languages, std::move(engine));
    return lines;
}

bool warmUpRecognizer(const std::vector<std::string>& languages) {
    const auto set = languageSet(languages);
    if (!set)
        return false;
    Engine engine = EnginePool::shared().take(*set);
    if (!engine)
        return false;
    EnginePool::shared().give(*set, std::move(engine));
    return true;
}

size_t idleRecognizerEngines() {
    return EnginePool::shared().idleCount();
}

}  // namespace vision
