// Colour values: names and text forms, conversions, dimming, theme colours and pane palettes.
#include <ctype.h>
#include <math.h>
#include <strings.h>

#include "guest/linux/multiplexer/vuzi.h"

static const char *colour_theme_names[] = { "themeblack", "themewhite", "themelightgrey",
	"themedarkgrey", "themegreen", "themeyellow", "themered", "themeblue", "themecyan",
	"thememagenta" };
static const char *colour_theme_dark[] = { "dark-theme-black", "dark-theme-white",
	"dark-theme-light-grey", "dark-theme-dark-grey", "dark-theme-green", "dark-theme-yellow",
	"dark-theme-red", "dark-theme-blue", "dark-theme-cyan", "dark-theme-magenta" };
static const char *colour_theme_light[] = { "light-theme-black", "light-theme-white",
	"light-theme-light-grey", "light-theme-dark-grey", "light-theme-green",
	"light-theme-yellow", "light-theme-red", "light-theme-blue", "light-theme-cyan",
	"light-theme-magenta" };
static const int colour_theme_fallbacks[] = { 0, 7, 7, 0, 2, 3, 1, 4, 6, 5 };

static const char *colour_basic_names[] = { "black", "red", "green", "yellow", "blue",
	"magenta", "cyan", "white" };
static const char *colour_bright_names[] = { "brightblack", "brightred", "brightgreen",
	"brightyellow", "brightblue", "brightmagenta", "brightcyan", "brightwhite" };

static int
colour_dist_sq(int R, int G, int B, int r, int g, int b)
{
	return ((R - r) * (R - r) + (G - g) * (G - g) + (B - b) * (B - b));
}

static int
colour_to_6cube(int v)
{
	if (v < 48)
		return 0;
	if (v < 114)
		return 1;
	return (v - 35) / 40;
}

int
colour_find_rgb(u_char r, u_char g, u_char b)
{
	static const int q2c[6] = { 0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff };
	int qr, qg, qb, cr, cg, cb, grey_avg, grey_idx, grey, idx;

	qr = colour_to_6cube(r);
	cr = q2c[qr];
	qg = colour_to_6cube(g);
	cg = q2c[qg];
	qb = colour_to_6cube(b);
	cb = q2c[qb];

	if (cr == r && cg == g && cb == b)
		return ((16 + (36 * qr) + (6 * qg) + qb) | COLOUR_FLAG_256);

	grey_avg = (r + g + b) / 3;
	if (r + g + b >= 717)
		grey_idx = 23;
	else
		grey_idx = (grey_avg - 3) / 10;
	if (grey_idx < 0)
		grey_idx = 0;
	grey = 8 + (10 * grey_idx);

	idx = 16 + (36 * qr) + (6 * qg) + qb;
	if (colour_dist_sq(grey, grey, grey, r, g, b) < colour_dist_sq(cr, cg, cb, r, g, b))
		idx = 232 + grey_idx;
	return (idx | COLOUR_FLAG_256);
}

int
colour_join_rgb(u_char r, u_char g, u_char b)
{
	return ((((int)((r)&0xff)) << 16) | (((int)((g)&0xff)) << 8) | (((int)((b)&0xff)))) |
	    COLOUR_FLAG_RGB;
}

void
colour_split_rgb(int c, u_char *r, u_char *g, u_char *b)
{
	*r = (c >> 16) & 0xff;
	*g = (c >> 8) & 0xff;
	*b = c & 0xff;
}

int
colour_force_rgb(int c)
{
	if (c & COLOUR_FLAG_RGB)
		return c;
	if (c & COLOUR_FLAG_256)
		return colour_256toRGB(c);
	if (c >= 0 && c <= 7)
		return colour_256toRGB(c);
	if (c >= 90 && c <= 97)
		return colour_256toRGB(8 + c - 90);
	return -1;
}

const char *
colour_tostring(int c)
{
	static char s[32];
	u_char r, g, b;

	if (c == -1)
		return "none";

	if (c & COLOUR_FLAG_THEME) {
		if ((c & 0xff) <= 9)
			return colour_theme_names[c & 0xff];
		return "invalid";
	}
	if (c & COLOUR_FLAG_RGB) {
		colour_split_rgb(c, &r, &g, &b);
		xsnprintf(s, sizeof s, "#%02x%02x%02x", r, g, b);
		return s;
	}
	if (c & COLOUR_FLAG_256) {
		xsnprintf(s, sizeof s, "colour%u", c & 0xff);
		return s;
	}

	if (c >= 0 && c <= 7)
		return colour_basic_names[c];
	if (c >= 90 && c <= 97)
		return colour_bright_names[c - 90];
	if (c == 8)
		return "default";
	if (c == 9)
		return "terminal";
	return "invalid";
}

static int
colour_is_hex(const char *s, size_t n)
{
	size_t i;

	for (i = 0; i < n; i++) {
		if (!isxdigit((u_char)s[i]))
			return 0;
	}
	return 1;
}

int
colour_fromstring(const char *s)
{
	const char *errstr;
	const char *cp;
	int n;
	u_int i;
	u_char r, g, b;

	if (*s == '#' && strlen(s) == 7) {
		if (!colour_is_hex(s + 1, 6))
			return -1;
		n = sscanf(s + 1, "%2hhx%2hhx%2hhx", &r, &g, &b);
		if (n != 3)
			return -1;
		return colour_join_rgb(r, g, b);
	}

	if (strncasecmp(s, "colour", (sizeof "colour") - 1) == 0 ||
	    strncasecmp(s, "color", (sizeof "color") - 1) == 0) {
		cp = s + ((strncasecmp(s, "colour", 6) == 0) ? 6 : 5);
		n = (int)strtonum(cp, 0, 255, &errstr);
		if (errstr != NULL)
			return -1;
		return n | COLOUR_FLAG_256;
	}

	if (strcasecmp(s, "default") == 0)
		return 8;
	if (strcasecmp(s, "terminal") == 0)
		return 9;
	for (i = 0; i < nitems(colour_theme_names); i++) {
		if (strcasecmp(s, colour_theme_names[i]) == 0)
			return (int)i | COLOUR_FLAG_THEME;
	}

	for (i = 0; i < 8; i++) {
		if (strcasecmp(s, colour_basic_names[i]) == 0)
			return (int)i;
		if (strcasecmp(s, colour_bright_names[i]) == 0)
			return 90 + (int)i;
	}
	if (s[0] >= '0' && s[0] <= '7' && s[1] == '\0')
		return s[0] - '0';
	if (s[0] == '9' && s[1] >= '0' && s[1] <= '7' && s[2] == '\0')
		return 90 + (s[1] - '0');

	return colour_byname(s);
}

int
colour_256toRGB(int c)
{
	static const int table[256] = {
		0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xc0c0c0,
		0x808080, 0xff0000, 0x00ff00, 0xffff00, 0x0000ff, 0xff00ff, 0x00ffff, 0xffffff,
	};
	static int built[256];
	static int ready;
	static const int levels[6] = { 0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff };
	int i;

	if (!ready) {
		for (i = 0; i < 16; i++)
			built[i] = table[i];
		for (i = 16; i < 232; i++) {
			int n = i - 16;
			built[i] = (levels[n / 36] << 16) | (levels[(n / 6) % 6] << 8) |
			    levels[n % 6];
		}
		for (i = 232; i < 256; i++) {
			int v = 8 + 10 * (i - 232);
			built[i] = (v << 16) | (v << 8) | v;
		}
		ready = 1;
	}
	c &= 0xff;
	return built[c] | COLOUR_FLAG_RGB;
}

int
colour_256to16(int c)
{
	static const u_char table[256] = {
		0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
		0, 4, 4, 4, 12, 12, 2, 6, 4, 4, 12, 12, 2, 2, 6, 4,
		12, 12, 2, 2, 2, 6, 12, 12, 10, 10, 10, 10, 14, 12, 10, 10,
		10, 10, 10, 14, 1, 5, 4, 4, 12, 12, 3, 8, 4, 4, 12, 12,
		2, 2, 6, 4, 12, 12, 2, 2, 2, 6, 12, 12, 10, 10, 10, 10,
		14, 12, 10, 10, 10, 10, 10, 14, 1, 1, 5, 4, 12, 12, 1, 1,
		5, 4, 12, 12, 3, 3, 8, 4, 12, 12, 2, 2, 2, 6, 12, 12,
		10, 10, 10, 10, 14, 12, 10, 10, 10, 10, 10, 14, 1, 1, 1, 5,
		12, 12, 1, 1, 1, 5, 12, 12, 1, 1, 1, 5, 12, 12, 3, 3,
		3, 7, 12, 12, 10, 10, 10, 10, 14, 12, 10, 10, 10, 10, 10, 14,
		9, 9, 9, 9, 13, 12, 9, 9, 9, 9, 13, 12, 9, 9, 9, 9,
		13, 12, 9, 9, 9, 9, 13, 12, 11, 11, 11, 11, 7, 12, 10, 10,
		10, 10, 10, 14, 9, 9, 9, 9, 9, 13, 9, 9, 9, 9, 9, 13,
		9, 9, 9, 9, 9, 13, 9, 9, 9, 9, 9, 13, 9, 9, 9, 9,
		9, 13, 11, 11, 11, 11, 11, 15, 0, 0, 0, 0, 0, 0, 8, 8,
		8, 8, 8, 8, 7, 7, 7, 7, 7, 7, 15, 15, 15, 15, 15, 15,
	};

	return table[c & 0xff];
}

int
colour_byname(const char *name)
{
	const char *errstr;
	int c;
	size_t i;

	if (strncasecmp(name, "grey", 4) == 0 || strncasecmp(name, "gray", 4) == 0) {
		if (name[4] == '\0')
			return colour_join_rgb(0xbe, 0xbe, 0xbe);
		c = (int)strtonum(name + 4, 0, 100, &errstr);
		if (errstr != NULL)
			return -1;
		c = (c * 255 + 50) / 100;
		if (c < 0 || c > 255)
			return -1;
		return colour_join_rgb((u_char)c, (u_char)c, (u_char)c);
	}
	for (i = 0; i < colour_names_count; i++) {
		if (strcasecmp(colour_names[i].name, name) == 0)
			return (int)colour_names[i].rgb | COLOUR_FLAG_RGB;
	}
	return -1;
}

static void
colour_parseX11_cmyk(double c, double m, double y, double k, int *out)
{
	*out = colour_join_rgb((u_char)((1 - c) * (1 - k) * 255),
	    (u_char)((1 - m) * (1 - k) * 255), (u_char)((1 - y) * (1 - k) * 255));
}

int
colour_parseX11(const char *p)
{
	double c, m, y, k = 0;
	u_int r, g, b;
	size_t len = strlen(p);
	int colour = -1, n;
	char *copy;
	char *cp;

	if ((len == 12 && sscanf(p, "rgb:%02x/%02x/%02x%n", &r, &g, &b, &n) == 3 &&
	        (size_t)n == len) ||
	    (len == 7 && sscanf(p, "#%02x%02x%02x%n", &r, &g, &b, &n) == 3 && (size_t)n == len) ||
	    (sscanf(p, "%d,%d,%d%n", (int *)&r, (int *)&g, (int *)&b, &n) == 3 &&
	        (size_t)n == len && (int)r >= 0 && r <= 255 && (int)g >= 0 && g <= 255 &&
	        (int)b >= 0 && b <= 255))
		colour = colour_join_rgb((u_char)r, (u_char)g, (u_char)b);
	else if ((len == 18 && sscanf(p, "rgb:%04x/%04x/%04x%n", &r, &g, &b, &n) == 3 &&
	             (size_t)n == len) ||
	    (len == 13 && sscanf(p, "#%04x%04x%04x%n", &r, &g, &b, &n) == 3 && (size_t)n == len))
		colour = colour_join_rgb((u_char)(r >> 8), (u_char)(g >> 8), (u_char)(b >> 8));
	else if ((sscanf(p, "cmyk:%lf/%lf/%lf/%lf", &c, &m, &y, &k) == 4 ||
	             sscanf(p, "cmy:%lf/%lf/%lf", &c, &m, &y) == 3) &&
	    c >= 0 && c <= 1 && m >= 0 && m <= 1 && y >= 0 && y <= 1 && k >= 0 && k <= 1) {
		colour_parseX11_cmyk(c, m, y, k, &colour);
	} else {
		while (len != 0 && *p == ' ') {
			p++;
			len--;
		}
		while (len != 0 && p[len - 1] == ' ')
			len--;
		copy = xstrndup(p, len);
		cp = copy;
		colour = colour_byname(cp);
		free(copy);
	}
	log_debug("%s: %s = %s", __func__, p, colour_tostring(colour));
	return colour;
}

int
colour_dim(int c, u_int percent)
{
	u_char r, g, b;
	int rgb;

	if ((c & COLOUR_FLAG_THEME) || percent == 0 || COLOUR_DEFAULT(c))
		return c;
	if (percent > 99)
		return colour_join_rgb(0, 0, 0);
	rgb = colour_force_rgb(c);
	if (rgb == -1)
		return c;
	colour_split_rgb(rgb, &r, &g, &b);
	r = (u_char)(r * (100 - percent) / 100);
	g = (u_char)(g * (100 - percent) / 100);
	b = (u_char)(b * (100 - percent) / 100);
	return colour_join_rgb(r, g, b);
}

int
colour_theme_of(int c)
{
	u_char r, g, b;
	int rgb;

	if (c == -1 || COLOUR_DEFAULT(c) || (c & COLOUR_FLAG_THEME))
		return 0;
	if (c == 0 || c == 90)
		return 2;
	if (c == 7 || c == 97)
		return 1;
	rgb = colour_force_rgb(c);
	if (rgb == -1)
		return 0;
	colour_split_rgb(rgb, &r, &g, &b);
	return (r + g + b < 383) ? 2 : 1;
}

const char *
colour_to_sgr(const int *theme, int c, int bg)
{
	static char s[32];
	u_char r, g, b;

	if (c & COLOUR_FLAG_THEME) {
		if ((c & 0xff) > 9)
			c = 8;
		else if (theme != NULL)
			c = theme[c & 0xff];
		else
			c = colour_theme_fallbacks[c & 0xff];
	}
	if (COLOUR_DEFAULT(c)) {
		xsnprintf(s, sizeof s, "\033[%dm", bg ? 49 : 39);
		return s;
	}
	if (c & COLOUR_FLAG_RGB) {
		colour_split_rgb(c, &r, &g, &b);
		xsnprintf(s, sizeof s, "\033[%d;2;%u;%u;%um", bg ? 48 : 38, r, g, b);
		return s;
	}
	if (c & COLOUR_FLAG_256) {
		xsnprintf(s, sizeof s, "\033[%d;5;%um", bg ? 48 : 38, c & 0xff);
		return s;
	}
	if (c >= 0 && c <= 7) {
		xsnprintf(s, sizeof s, "\033[%dm", (bg ? 40 : 30) + c);
		return s;
	}
	if (c >= 90 && c <= 97) {
		xsnprintf(s, sizeof s, "\033[%dm", bg ? c + 10 : c);
		return s;
	}
	return NULL;
}

const char *
colour_theme_option(u_int idx, int theme)
{
	if (idx > 9)
		return NULL;
	return theme == 1 ? colour_theme_light[idx] : colour_theme_dark[idx];
}

int
colour_theme_fallback(u_int idx)
{
	if (idx > 9)
		return 8;
	return colour_theme_fallbacks[idx];
}

void
colour_palette_init(struct colour_palette *p)
{
	p->fg = 8;
	p->bg = 8;
	p->palette = NULL;
	p->default_palette = NULL;
}

void
colour_palette_clear(struct colour_palette *p)
{
	if (p != NULL) {
		p->fg = 8;
		p->bg = 8;
		free(p->palette);
		p->palette = NULL;
	}
}

void
colour_palette_free(struct colour_palette *p)
{
	if (p != NULL) {
		free(p->palette);
		p->palette = NULL;
		free(p->default_palette);
		p->default_palette = NULL;
	}
}

int
colour_palette_get(struct colour_palette *p, int c)
{
	if (p == NULL)
		return -1;

	if (c >= 90 && c <= 97)
		c = 8 + c - 90;
	else if (c & COLOUR_FLAG_256)
		c &= ~COLOUR_FLAG_256;
	else if (c < 0 || c >= 8)
		return -1;

	if (p->palette != NULL && p->palette[c] != -1)
		return p->palette[c];
	if (p->default_palette != NULL && p->default_palette[c] != -1)
		return p->default_palette[c];
	return -1;
}

int
colour_palette_set(struct colour_palette *p, int n, int c)
{
	u_int i;

	if (p == NULL || n < 0 || n > 255)
		return 0;

	if (c == -1 && p->palette == NULL)
		return 0;

	if (c != -1 && p->palette == NULL) {
		p->palette = (int *)xcalloc(256, sizeof *p->palette);
		for (i = 0; i < 256; i++)
			p->palette[i] = -1;
	}
	p->palette[n] = c;
	return 1;
}

void
colour_palette_from_option(struct colour_palette *p, struct options *oo)
{
	struct options_entry *o;
	struct options_array_item *a;
	u_int i, n;
	int c;

	if (p == NULL)
		return;

	o = options_get(oo, "pane-colours");
	if (o == NULL || (a = options_array_first(o)) == NULL) {
		if (p->default_palette != NULL) {
			free(p->default_palette);
			p->default_palette = NULL;
		}
		return;
	}
	if (p->default_palette == NULL)
		p->default_palette = (int *)xcalloc(256, sizeof *p->default_palette);
	for (i = 0; i < 256; i++)
		p->default_palette[i] = -1;
	while (a != NULL) {
		n = options_array_item_index(a);
		if (n < 256) {
			c = (int)options_value_number(options_array_item_value(a));
			p->default_palette[n] = c;
		}
		a = options_array_next(a);
	}
}
