// Pane output into a screen with a full history, in MB/s, beside libvterm on the same bytes
// and a raw pass over the bytes as the ceiling. Prints the ratio of the two parsers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <vterm.h>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/options.h"

namespace {

const std::string &
corpus()
{
	static std::string data;
	if (!data.empty())
		return data;
	std::string one;
	for (const char *name : { "ls-color.bin", "bash-prompt.bin", "less-scroll.bin", "top-once.bin",
		 "vim-edit.bin" }) {
		std::ifstream in(std::string(VUZI_FIXTURES) + "/" + name, std::ios::binary);
		std::ostringstream s;
		s << in.rdbuf();
		one += s.str();
	}
	/* Plain text with colours, as build logs and listings are. */
	for (int i = 0; i < 2000; i++)
		one += "\033[32mok\033[0m line " + std::to_string(i) +
		    ": the quick brown fox jumps over the lazy dog \033[1;34m[build]\033[0m\r\n";
	while (data.size() < (4 << 20))
		data += one;
	return data;
}

/* The workloads measured beside libvterm, each about 4 MB. */
std::string
repeatTo(const std::string &one)
{
	std::string data;
	while (data.size() < (4 << 20))
		data += one;
	return data;
}

const std::string &
workload(const std::string &name)
{
	static std::map<std::string, std::string> cache;
	auto found = cache.find(name);
	if (found != cache.end())
		return found->second;
	std::string one;
	if (name == "recorded")
		return cache[name] = corpus();
	if (name == "plain") {
		/* Printable ASCII lines, as logs and listings are. */
		for (int i = 0; i < 1000; i++)
			one += "line " + std::to_string(i) +
			    ": the quick brown fox jumps over the lazy dog, 0123456789 abcdefgh\r\n";
	} else if (name == "utf8") {
		/* Wide characters and combining marks between Latin text. */
		for (int i = 0; i < 1000; i++)
			one += "caf\u00e9 \u65e5\u672c\u8a9e e\u0301a\u0300 \u4e2d\u6587 "
			       "\u00fcber na\u00efve \uff21\uff22 \u0915\u093f x\r\n";
	} else if (name == "sgr") {
		/* A colour change every few characters. */
		for (int i = 0; i < 1000; i++) {
			for (int j = 0; j < 8; j++)
				one += "\033[" + std::to_string(31 + j) + ";1mword" +
				    std::to_string(j) + "\033[0m ";
			one += "\033[38;5;" + std::to_string(i % 256) + "mend\033[m\r\n";
		}
	} else if (name == "redraw") {
		/* A full-screen program repainting every row at its position. */
		for (int frame = 0; frame < 50; frame++) {
			one += "\033[H";
			for (int row = 1; row <= 24; row++) {
				one += "\033[" + std::to_string(row) + ";1H\033[K";
				one += "\033[7m " + std::to_string(frame) + " \033[0m row " +
				    std::to_string(row) + " of the screen being drawn again";
			}
		}
	}
	return cache[name] = repeatTo(one);
}

void
setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	setlocale(LC_CTYPE, "C.UTF-8");
	osdep_event_init();
	vuzi_options_init_globals();
	utf8_rebuild_width_cache();
}

void
BM_RawRead(benchmark::State &state)
{
	const std::string &data = corpus();
	for (auto _ : state) {
		uint64_t sum = 0;
		for (unsigned char c : data)
			sum += c;
		benchmark::DoNotOptimize(sum);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);

void
BM_VuziPaneOutput(benchmark::State &state, const char *name, u_int sx, u_int sy)
{
	setup();
	const std::string &data = workload(name);
	struct screen s;
	screen_init(&s, sx, sy, 2000);
	struct input_parser *ictx = input_init(nullptr, nullptr, nullptr, nullptr);
	/* Fill the history first: every scroll then collects old lines too. */
	auto feed = [&]() {
		for (size_t off = 0; off < data.size(); off += 4096) {
			size_t n = std::min<size_t>(4096, data.size() - off);
			input_parse_screen(ictx, &s, nullptr, nullptr, (u_char *)data.data() + off, n);
		}
	};
	feed();
	for (auto _ : state)
		feed();
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
	input_free(ictx);
	screen_free(&s);
}

struct VtermHistory {
	std::vector<std::vector<VTermScreenCell>> lines;
	size_t next = 0;
};

int
vtermPushLine(int cols, const VTermScreenCell *cells, void *user)
{
	auto *history = (VtermHistory *)user;
	if (history->lines.size() < 2000)
		history->lines.emplace_back(cells, cells + cols);
	else {
		history->lines[history->next].assign(cells, cells + cols);
		history->next = (history->next + 1) % 2000;
	}
	return 1;
}

void
BM_LibvtermPaneOutput(benchmark::State &state, const char *name, u_int sx, u_int sy)
{
	const std::string &data = workload(name);
	VTerm *vt = vterm_new((int)sy, (int)sx);
	vterm_set_utf8(vt, 1);
	VTermScreen *vs = vterm_obtain_screen(vt);
	static VTermScreenCallbacks callbacks = {};
	callbacks.sb_pushline = vtermPushLine;
	VtermHistory history;
	vterm_screen_set_callbacks(vs, &callbacks, &history);
	vterm_screen_enable_altscreen(vs, 1);
	vterm_screen_reset(vs, 1);
	/* Written in pieces the size of a pane read, as a pane's output arrives. */
	auto feed = [&]() {
		for (size_t off = 0; off < data.size(); off += 4096) {
			size_t n = std::min<size_t>(4096, data.size() - off);
			vterm_input_write(vt, data.data() + off, n);
		}
		vterm_screen_flush_damage(vs);
	};
	feed();
	for (auto _ : state)
		feed();
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
	vterm_free(vt);
}
const struct {
	const char *label;
	const char *name;
	u_int sx, sy;
} workloads[] = {
	{ "recorded/80x24", "recorded", 80, 24 },
	{ "plain/80x24", "plain", 80, 24 },
	{ "plain/200x50", "plain", 200, 50 },
	{ "utf8/80x24", "utf8", 80, 24 },
	{ "sgr/80x24", "sgr", 80, 24 },
	{ "redraw/80x24", "redraw", 80, 24 },
};

int
registerWorkloads()
{
	for (const auto &w : workloads) {
		benchmark::RegisterBenchmark((std::string("BM_VuziPaneOutput/") + w.label).c_str(),
		    BM_VuziPaneOutput, w.name, w.sx, w.sy)
		    ->Unit(benchmark::kMillisecond);
		benchmark::RegisterBenchmark(
		    (std::string("BM_LibvtermPaneOutput/") + w.label).c_str(), BM_LibvtermPaneOutput,
		    w.name, w.sx, w.sy)
		    ->Unit(benchmark::kMillisecond);
	}
	return 0;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const auto &run : runs) {
			auto it = run.counters.find("bytes_per_second");
			if (it != run.counters.end())
				rates[run.benchmark_name()] = it->second.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		double raw = rate("BM_RawRead");
		for (const auto &w : workloads) {
			double vuzi = rate(std::string("BM_VuziPaneOutput/") + w.label);
			double vterm = rate(std::string("BM_LibvtermPaneOutput/") + w.label);
			if (vuzi > 0 && vterm > 0)
				printf("pane output %-16s vuzi %7.1f MB/s, libvterm %7.1f MB/s, ratio "
				       "%.2f\n",
				    w.label, vuzi / 1e6, vterm / 1e6, vuzi / vterm);
		}
		if (raw > 0)
			printf("raw read %.1f MB/s\n", raw / 1e6);
	}

private:
	double rate(const std::string &prefix)
	{
		for (const auto &[name, value] : rates) {
			if (name == prefix || name.rfind(prefix + "/", 0) == 0)
				return value;
		}
		return 0;
	}
	std::map<std::string, double> rates;
};

} // namespace

int
main(int argc, char **argv)
{
	registerWorkloads();
	benchmark::Initialize(&argc, argv);
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
