// Terminal features: parsing lists, the names of a mask, what the terminal's answers add, and
// applying features to a description once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/tty_term.h"

namespace {

struct FeatureClient {
	FeatureClient(std::vector<std::string> entries = { "clear=\\E[H\\E[2J", "cup=\\E[%i%p1%d;%p2%dH" })
	{
		vuzi_test_setup();
		c = (struct client *)xcalloc(1, sizeof *c);
		c->name = "features";
		c->tty.fd = -1;
		std::vector<char *> caps;
		for (auto &e : entries)
			caps.push_back(e.data());
		char *cause = nullptr;
		c->tty.term = tty_term_build("plain-test", caps.data(), (u_int)caps.size(), &cause);
		EXPECT_NE(c->tty.term, nullptr) << (cause != nullptr ? cause : "");
		free(cause);
	}
	~FeatureClient()
	{
		if (c->tty.term != nullptr)
			tty_term_destroy(c->tty.term);
		free(c->term_description);
		free(c);
	}
	std::string features() { return tty_features_string(c->term_features); }
	struct client *c;
};

} // namespace

TEST(TtyFeatures, ParseStopsAtAnUnknownName)
{
	int requested = 0;
	tty_features_parse("clipboard,nope,title", ",", &requested, nullptr);
	EXPECT_STREQ(tty_features_string(requested), "clipboard");
	EXPECT_STREQ(tty_features_string((1 << 0) | (1 << 2)), "256,bpaste");
	EXPECT_STREQ(tty_features_string(0), "");
}

TEST(TtyFeatures, RemovedFeatureIsNeverAddedAgain)
{
	FeatureClient t;
	tty_add_client_features(t.c, "RGB@", ",");
	tty_add_client_features(t.c, "RGB,title", ",");
	EXPECT_EQ(t.features(), "title");
	EXPECT_EQ(tty_features_apply(t.c->tty.term, t.c), 1);
	EXPECT_FALSE(tty_term_has_name(t.c->tty.term, "setrgbf"));
	EXPECT_TRUE(tty_term_has_name(t.c->tty.term, "tsl"));
	EXPECT_EQ(tty_features_apply(t.c->tty.term, t.c), 0) << "nothing new the second time";
	EXPECT_TRUE(tty_feature_present(t.c, "title"));
	EXPECT_FALSE(tty_feature_present(t.c, "RGB"));
	EXPECT_FALSE(tty_feature_present(t.c, "nonsense"));
}

TEST(TtyFeatures, DeviceAnswersAddFeatures)
{
	const struct {
		int kind; // 1 primary, 2 secondary, 3 extended
		const char *answer;
		const char *features;
	} cases[] = {
		{ 1, "64;4;22;52", "clipboard,sixel" },
		{ 1, "1;2", "" },
		{ 1, "64", "" },
		{ 2, "84;0;0", "256,bpaste,ccolour,clipboard,hyperlinks,cstyle,extkeys,focus,mouse,overline,"
			       "progressbar,RGB,strikethrough,title,usstyle" },
		{ 2, "0;95;0", "" },
		{ 3, "XTerm(380)", "256,bpaste,ccolour,clipboard,cstyle,extkeys,focus,mouse,RGB,"
				   "strikethrough,title" },
		{ 3, "xterm(380)", "" },
	};
	for (const auto &c : cases) {
		FeatureClient t;
		if (c.kind == 1)
			tty_features_from_primary_da(t.c, c.answer);
		else if (c.kind == 2)
			tty_features_from_secondary_da(t.c, c.answer);
		else
			tty_features_from_extended_da(t.c, c.answer);
		// bpaste comes before ccolour in bit order; compare as sets of names.
		auto sorted = [](std::string s) {
			std::vector<std::string> v;
			size_t at = 0, comma;
			while (!s.empty() && (comma = s.find(',', at)) != std::string::npos) {
				v.push_back(s.substr(at, comma - at));
				at = comma + 1;
			}
			if (!s.empty())
				v.push_back(s.substr(at));
			std::sort(v.begin(), v.end());
			return v;
		};
		EXPECT_EQ(sorted(t.features()), sorted(c.features)) << c.answer;
	}
	FeatureClient t;
	tty_features_from_extended_da(t.c, "XTerm(380)");
	EXPECT_STREQ(t.c->term_description, "XTerm(380)");
}

TEST(TtyFeatures, KeepExistingCapabilitiesForCursorStyle)
{
	FeatureClient t({ "clear=\\E[H\\E[2J", "cup=\\E[%i%p1%d;%p2%dH", "Ss=\033[%p1%dX" });
	tty_add_client_features(t.c, "cstyle", ",");
	tty_features_apply(t.c->tty.term, t.c);
	EXPECT_STREQ(tty_term_string(t.c->tty.term, tty_term_code_number("Ss")), "\033[%p1%dX");
	EXPECT_STREQ(tty_term_string(t.c->tty.term, tty_term_code_number("Se")), "\033[2 q");
	EXPECT_TRUE(tty_feature_present(t.c, "cstyle"));
}

// The terminal's answers are taken out of its input before keys, whole or when complete.
TEST(TtyFeatures, AnswersAreRecognisedBeforeKeys)
{
	FeatureClient t;
	t.c->tty.client = t.c;
	auto reply = [&](const std::string &bytes, size_t *size) {
		*size = 0;
		return tty_keys_reply(&t.c->tty, (const u_char *)bytes.data(), bytes.size(), size);
	};
	size_t size;
	const struct {
		std::string bytes;
		int result;
		size_t size;
	} cases[] = {
		{ "\033[?64;4", 1, 0 },             // still arriving
		{ "\033", 1, 0 },                   // could be the start of one
		{ "\033[A", -1, 0 },                // a key
		{ "\033Pq", -1, 0 },                // not an extended answer
		{ "\033P", 1, 0 },                  // M-P or the start of an answer: wait
		{ "\033[?2026;7$y", -1, 0 },        // not a mode report
		{ "\033[?64;4;52cxyz", 0, 11 },     // primary: sixel and clipboard
		{ "\033[>84;0;0c", 0, 10 },         // secondary: this program's own terminal
		{ "\033P>|XTerm(380)\033\\k", 0, 16 }, // extended
		{ "\033[?2026;2$y", 0, 11 },        // synchronized output supported
		{ "\033[?64;4;52c", -1, 0 },        // only the first of each is an answer
	};
	for (const auto &c : cases) {
		EXPECT_EQ(reply(c.bytes, &size), c.result) << c.bytes.substr(1);
		if (c.result == 0) {
			EXPECT_EQ(size, c.size) << c.bytes.substr(1);
		}
	}
	std::string features = t.features();
	for (const char *f : { "sixel", "clipboard", "sync", "RGB", "hyperlinks" })
		EXPECT_NE(features.find(f), std::string::npos) << f << " in " << features;
	EXPECT_STREQ(t.c->term_description, "XTerm(380)");
	EXPECT_TRUE(tty_term_has_name(t.c->tty.term, "setrgbf"));
}
