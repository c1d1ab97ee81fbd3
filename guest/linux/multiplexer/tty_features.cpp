// Terminal features: bundles of capabilities that terminals support without saying so in
// terminfo, asked for by the user, named by the terminal's answers, and applied to a client's
// terminal description.
#include <string.h>

#include <string>

#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/tty_term.h"

namespace {

#define TERM_KEEP_EXISTING 0x100

struct tty_feature {
	const char *name;
	const char *const *capabilities;
	int flags;
};

const char *const tty_feature_256_caps[] = { "AX",
	"setab=\\E[%?%p1%{8}%<%t4%p1%d%e%p1%{16}%<%t10%p1%{8}%-%d%e48;5;%p1%d%;m",
	"setaf=\\E[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m", NULL };
const char *const tty_feature_appesc_caps[] = { "Enesc=\\E[?7727h", "Dsesc=\\E[?7727l", NULL };
const char *const tty_feature_bpaste_caps[] = { "Enbp=\\E[?2004h", "Dsbp=\\E[?2004l", NULL };
const char *const tty_feature_ccolour_caps[] = { "Cs=\\E]12;%p1%s\\a", "Cr=\\E]112\\a", NULL };
const char *const tty_feature_clipboard_caps[] = { "Ms=\\E]52;%p1%s;%p2%s\\a", NULL };
const char *const tty_feature_hyperlinks_caps[] = { "Hls=\\E]8;%?%p1%l%tid=%p1%s%;;%p2%s\\E\\\\",
	NULL };
const char *const tty_feature_cstyle_caps[] = { "Ss=\\E[%p1%d q", "Se=\\E[2 q", NULL };
const char *const tty_feature_extkeys_caps[] = { "Eneks=\\E[>4;2m", "Dseks=\\E[>4m", NULL };
const char *const tty_feature_focus_caps[] = { "Enfcs=\\E[?1004h", "Dsfcs=\\E[?1004l", NULL };
const char *const tty_feature_margins_caps[] = { "Enmg=\\E[?69h", "Dsmg=\\E[?69l",
	"Clmg=\\E[s", "Cmg=\\E[%i%p1%d;%p2%ds", NULL };
const char *const tty_feature_mouse_caps[] = { "kmous=\\E[M", NULL };
const char *const tty_feature_osc7_caps[] = { "Swd=\\E]7;", "fsl=\\a", NULL };
const char *const tty_feature_overline_caps[] = { "Smol=\\E[53m", NULL };
const char *const tty_feature_progressbar_caps[] = { "Spb=\\E]9;4;%p1%d;%p2%d\\E\\\\", NULL };
const char *const tty_feature_rectfill_caps[] = { "Rect", NULL };
const char *const tty_feature_rgb_caps[] = { "AX", "setrgbf=\\E[38;2;%p1%d;%p2%d;%p3%dm",
	"setrgbb=\\E[48;2;%p1%d;%p2%d;%p3%dm",
	"setab=\\E[%?%p1%{8}%<%t4%p1%d%e%p1%{16}%<%t10%p1%{8}%-%d%e48;5;%p1%d%;m",
	"setaf=\\E[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m", NULL };
const char *const tty_feature_sixel_caps[] = { "Sxl", NULL };
const char *const tty_feature_strikethrough_caps[] = { "smxx=\\E[9m", NULL };
const char *const tty_feature_sync_caps[] = { "Sync=\\E[?2026%?%p1%{1}%-%tl%eh%;", NULL };
const char *const tty_feature_title_caps[] = { "tsl=\\E]0;", "fsl=\\a", NULL };
const char *const tty_feature_usstyle_caps[] = { "Smulx=\\E[4::%p1%dm",
	"Setulc=\\E[58::2::%p1%{65536}%/%d::%p1%{256}%/%{255}%&%d::%p1%{255}%&%d%;m",
	"Setulc1=\\E[58::5::%p1%dm", "ol=\\E[59m", NULL };

/* The function keys a terminal with "ignorefkeys" should not be believed to send. */
const char *const *
tty_feature_ignorefkeys_caps(void)
{
	static char names[64][8];
	static const char *list[65];

	if (list[0] == NULL) {
		for (int i = 0; i < 64; i++) {
			snprintf(names[i], sizeof names[i], "kf%d@", i);
			list[i] = names[i];
		}
		list[64] = NULL;
	}
	return list;
}

/* In bit order: a feature's index is its bit in every mask. */
const tty_feature tty_features[] = {
	{ "256", tty_feature_256_caps, TERM_256COLOURS },
	{ "appesc", tty_feature_appesc_caps, 0 },
	{ "bpaste", tty_feature_bpaste_caps, 0 },
	{ "ccolour", tty_feature_ccolour_caps, 0 },
	{ "clipboard", tty_feature_clipboard_caps, 0 },
	{ "hyperlinks", tty_feature_hyperlinks_caps, 0 },
	{ "cstyle", tty_feature_cstyle_caps, TERM_KEEP_EXISTING },
	{ "extkeys", tty_feature_extkeys_caps, 0 },
	{ "focus", tty_feature_focus_caps, 0 },
	{ "ignorefkeys", NULL, 0 }, /* filled from tty_feature_ignorefkeys_caps */
	{ "margins", tty_feature_margins_caps, TERM_DECSLRM },
	{ "mouse", tty_feature_mouse_caps, 0 },
	{ "osc7", tty_feature_osc7_caps, 0 },
	{ "overline", tty_feature_overline_caps, 0 },
	{ "progressbar", tty_feature_progressbar_caps, 0 },
	{ "rectfill", tty_feature_rectfill_caps, TERM_DECFRA },
	{ "RGB", tty_feature_rgb_caps, TERM_256COLOURS | TERM_RGBCOLOURS },
	{ "sixel", tty_feature_sixel_caps, TERM_SIXEL },
	{ "strikethrough", tty_feature_strikethrough_caps, 0 },
	{ "sync", tty_feature_sync_caps, 0 },
	{ "title", tty_feature_title_caps, 0 },
	{ "usstyle", tty_feature_usstyle_caps, 0 },
	{ "utf8", NULL, 0 },
};
const u_int tty_nfeatures = sizeof tty_features / sizeof tty_features[0];
const u_int TTY_FEATURE_IGNOREFKEYS = 9, TTY_FEATURE_UTF8 = 22;

const char *const *
tty_feature_caps(u_int i)
{
	if (i == TTY_FEATURE_IGNOREFKEYS)
		return tty_feature_ignorefkeys_caps();
	return tty_features[i].capabilities;
}

int
tty_feature_find(const char *name)
{
	for (u_int i = 0; i < tty_nfeatures; i++) {
		if (strcmp(tty_features[i].name, name) == 0)
			return (int)i;
	}
	return -1;
}

const struct {
	const char *name;
	const char *features;
} tty_known_terminals[] = {
	{ "mintty", "256,RGB,bpaste,clipboard,mouse,strikethrough,title,appesc,ccolour,cstyle,"
		    "extkeys,margins,overline,usstyle" },
	{ "vuzi", "256,RGB,bpaste,clipboard,mouse,strikethrough,title,ccolour,cstyle,extkeys,"
		  "focus,overline,usstyle,hyperlinks,progressbar" },
	{ "rxvt-unicode", "256,bpaste,ccolour,cstyle,mouse,title,ignorefkeys" },
	{ "iTerm2", "256,RGB,bpaste,clipboard,mouse,strikethrough,title,cstyle,extkeys,margins,"
		    "usstyle,sync,osc7,hyperlinks,progressbar" },
	{ "foot", "256,RGB,bpaste,clipboard,mouse,strikethrough,title,ccolour,cstyle,extkeys,"
		  "usstyle,sync,osc7,hyperlinks" },
	{ "WezTerm", "256,RGB,bpaste,clipboard,mouse,strikethrough,title,ccolour,cstyle,extkeys,"
		     "focus,hyperlinks,margins,usstyle" },
	{ "ghostty", "256,RGB,bpaste,clipboard,mouse,strikethrough,title,ccolour,cstyle,extkeys,"
		     "focus,margins,overline,hyperlinks,osc7,sync,usstyle,progressbar" },
	{ "Rio", "256,RGB,bpaste,clipboard,mouse,strikethrough,title,ccolour,cstyle,focus,"
		 "overline,hyperlinks,osc7,sync,usstyle,progressbar" },
	{ "XTerm", "256,RGB,bpaste,clipboard,mouse,strikethrough,title,ccolour,cstyle,extkeys,"
		   "focus" },
};

} // namespace

void
tty_features_parse(const char *text, const char *separators, int *requested, int *removed)
{
	std::string copy(text), item;
	size_t start = 0, end;
	int i;

	log_debug("adding terminal features %s", text);
	for (;;) {
		end = copy.find_first_of(separators, start);
		item = copy.substr(start, end == std::string::npos ? std::string::npos : end - start);
		if (!item.empty() && item.back() == '@') {
			item.pop_back();
			if ((i = tty_feature_find(item.c_str())) == -1) {
				log_debug("unknown terminal feature: %s", item.c_str());
				return;
			}
			log_debug("removing terminal feature: %s", item.c_str());
			*requested &= ~(1 << i);
			if (removed != NULL)
				*removed |= (1 << i);
		} else {
			if ((i = tty_feature_find(item.c_str())) == -1) {
				log_debug("unknown terminal feature: %s", item.c_str());
				return;
			}
			if (!(*requested & (1 << i)) && (removed == NULL || !(*removed & (1 << i)))) {
				log_debug("adding terminal feature: %s", item.c_str());
				*requested |= (1 << i);
			}
		}
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
}

void
tty_add_client_features(struct client *c, const char *text, const char *separators)
{
	tty_features_parse(text, separators, &c->term_features, &c->term_removed_features);
}

const char *
tty_features_string(int mask)
{
	static char s[512];
	size_t len = 0;

	*s = '\0';
	for (u_int i = 0; i < tty_nfeatures; i++) {
		if (~mask & (1 << i))
			continue;
		len = strlcat(s, tty_features[i].name, sizeof s);
		len = strlcat(s, ",", sizeof s);
	}
	if (len != 0 && len < sizeof s && s[len - 1] == ',')
		s[len - 1] = '\0';
	else if (len >= sizeof s)
		s[sizeof s - 2] = '\0';
	return s;
}

int
tty_feature_present(struct client *c, const char *name)
{
	struct tty_term *term = c->tty.term;
	int i = tty_feature_find(name);
	const char *const *caps;

	if (i == -1)
		return 0;
	if ((u_int)i == TTY_FEATURE_UTF8)
		return (c->flags & CLIENT_UTF8) != 0;
	if (term == NULL)
		return 0;
	if (tty_term_applied_features(term) & (1 << i))
		return 1;
	if ((caps = tty_feature_caps((u_int)i)) == NULL || (u_int)i == TTY_FEATURE_IGNOREFKEYS)
		return 0;
	if ((tty_features[i].flags & tty_term_flags(term)) != tty_features[i].flags)
		return 0;
	for (; *caps != NULL; caps++) {
		std::string cap(*caps);
		size_t eq = cap.find('=');
		if (eq != std::string::npos)
			cap.resize(eq);
		if (!tty_term_has_name(term, cap.c_str()))
			return 0;
	}
	return 1;
}

int
tty_features_apply(struct tty_term *term, struct client *c)
{
	int wanted = c->term_features & ~c->term_removed_features, applied;
	const char *const *caps;

	if (wanted == 0)
		return 0;
	log_debug("applying terminal features: %s", tty_features_string(wanted));
	applied = tty_term_applied_features(term);
	for (u_int i = 0; i < tty_nfeatures; i++) {
		if ((~wanted & (1 << i)) || (applied & (1 << i)))
			continue;
		log_debug("applying terminal feature: %s", tty_features[i].name);
		if ((caps = tty_feature_caps(i)) != NULL) {
			for (; *caps != NULL; caps++) {
				log_debug("adding capability: %s", *caps);
				tty_term_change_codes(term, *caps, 1, tty_features[i].flags);
			}
		}
		tty_term_add_flags(term, tty_features[i].flags & ~TERM_KEEP_EXISTING);
		if (i == TTY_FEATURE_UTF8)
			c->flags |= CLIENT_UTF8;
	}
	if ((applied & wanted) == wanted)
		return 0;
	tty_term_set_applied_features(term, applied | wanted);
	return 1;
}

void
tty_features_for_terminal(struct client *c, const char *name)
{
	for (const auto &t : tty_known_terminals) {
		if (strcmp(t.name, name) == 0)
			tty_add_client_features(c, t.features, ",");
	}
}

/* ESC [ ? parameters c: after a VT level, some attributes name features. */
void
tty_features_from_primary_da(struct client *c, const char *parameters)
{
	int p[32], n = 0;
	std::string all(parameters);
	size_t start = 0, end;
	const char *errstr;

	while (n < 32) {
		end = all.find(';', start);
		std::string one = all.substr(start, end == std::string::npos ? end : end - start);
		p[n] = (int)strtonum(one.c_str(), 0, INT_MAX, &errstr);
		if (errstr != NULL)
			p[n] = 0;
		n++;
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	if (n < 2 || p[0] < 61 || p[0] > 65)
		return;
	for (int i = 1; i < n; i++) {
		log_debug("%s: DA feature: %d", c->name != NULL ? c->name : "", p[i]);
		if (p[i] == 4)
			tty_add_client_features(c, "sixel", ",");
		else if (p[i] == 21)
			tty_add_client_features(c, "margins", ",");
		else if (p[i] == 28)
			tty_add_client_features(c, "rectfill", ",");
		else if (p[i] == 52)
			tty_add_client_features(c, "clipboard", ",");
	}
}

/* ESC [ > parameters c: the first parameter names a few terminals. */
void
tty_features_from_secondary_da(struct client *c, const char *parameters)
{
	const char *errstr;
	std::string first(parameters);
	first = first.substr(0, first.find(';'));

	switch (strtonum(first.c_str(), 0, INT_MAX, &errstr)) {
	case 'M':
		tty_features_for_terminal(c, "mintty");
		break;
	case 'U':
		tty_features_for_terminal(c, "rxvt-unicode");
		break;
	case 'T':
		tty_features_for_terminal(c, "vuzi");
		break;
	}
}

/* ESC P > | text ESC \: the terminal's own description. */
void
tty_features_from_extended_da(struct client *c, const char *text)
{
	static const struct {
		const char *prefix;
		const char *terminal;
	} prefixes[] = { { "iTerm2 ", "iTerm2" }, { "vuzi ", "vuzi" }, { "XTerm(", "XTerm" },
		{ "mintty ", "mintty" }, { "foot(", "foot" }, { "WezTerm", "WezTerm" },
		{ "ghostty ", "ghostty" }, { "Rio ", "Rio" } };

	free(c->term_description);
	c->term_description = xstrndup(text, 126);
	for (const auto &p : prefixes) {
		if (strncmp(text, p.prefix, strlen(p.prefix)) == 0) {
			tty_features_for_terminal(c, p.terminal);
			break;
		}
	}
}
