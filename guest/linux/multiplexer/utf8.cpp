// UTF-8 characters: collection, packing into 32-bit cells, widths and string helpers.
#include <errno.h>
#include <wchar.h>

#include <map>
#include <string>
#include <vector>

#include "guest/linux/multiplexer/vuzi.h"

/*
 * Characters longer than three bytes live once in a store and cells refer to them by index. The
 * packed form has room for 2^24 indexes, but every item costs memory that is never given back
 * and a program in a pane chooses how many different characters it prints: the store is capped
 * well below that so that a pane printing random combining sequences cannot grow the server
 * without bound. Past the cap new long characters show as the replacement character.
 */
u_int utf8_store_limit = UTF8_STORE_MAX;

namespace {
struct utf8_item {
	u_int index;
	std::string data;
};
std::vector<std::string> utf8_items_by_index;
std::map<std::string, u_int> utf8_items_by_data;

struct utf8_width_entry {
	u_int width;
	int allocated;
};
std::map<wchar_t, utf8_width_entry> utf8_width_cache;

struct utf8_recent_width {
	wchar_t wc;
	u_char width;
	u_int generation;
};
static struct utf8_recent_width utf8_recent_widths[512];
/* Changes when the width settings are read again, so that remembered widths are not used. */
static u_int utf8_width_generation = 1;

int utf8_no_width;

const wchar_t utf8_default_width_cache_wide[][2] = {
	{ 0x0261D, 0x0261D }, { 0x026F9, 0x026F9 }, { 0x0270A, 0x0270D }, { 0x1F385, 0x1F385 },
	{ 0x1F3C2, 0x1F3C4 }, { 0x1F3C7, 0x1F3C7 }, { 0x1F3CA, 0x1F3CC }, { 0x1F3FB, 0x1F3FF },
	{ 0x1F442, 0x1F443 }, { 0x1F446, 0x1F450 }, { 0x1F466, 0x1F469 }, { 0x1F46B, 0x1F46E },
	{ 0x1F470, 0x1F478 }, { 0x1F47C, 0x1F47C }, { 0x1F481, 0x1F483 }, { 0x1F485, 0x1F487 },
	{ 0x1F48F, 0x1F48F }, { 0x1F491, 0x1F491 }, { 0x1F4AA, 0x1F4AA }, { 0x1F574, 0x1F575 },
	{ 0x1F57A, 0x1F57A }, { 0x1F590, 0x1F590 }, { 0x1F595, 0x1F596 }, { 0x1F645, 0x1F647 },
	{ 0x1F64B, 0x1F64F }, { 0x1F6A3, 0x1F6A3 }, { 0x1F6B4, 0x1F6B6 }, { 0x1F6C0, 0x1F6C0 },
	{ 0x1F6CC, 0x1F6CC }, { 0x1F90C, 0x1F90C }, { 0x1F90F, 0x1F90F }, { 0x1F918, 0x1F91F },
	{ 0x1F926, 0x1F926 }, { 0x1F930, 0x1F939 }, { 0x1F93D, 0x1F93E }, { 0x1F977, 0x1F977 },
	{ 0x1F9B5, 0x1F9B6 }, { 0x1F9B8, 0x1F9B9 }, { 0x1F9BB, 0x1F9BB }, { 0x1F9CD, 0x1F9CF },
	{ 0x1F9D1, 0x1F9DD }, { 0x1FAC3, 0x1FAC5 }, { 0x1FAF0, 0x1FAF8 },
};

const wchar_t utf8_modifier_bases[][2] = {
	{ 0x1F44B, 0x1F450 }, { 0x1F466, 0x1F469 }, { 0x1F46E, 0x1F46E }, { 0x1F470, 0x1F478 },
	{ 0x1F47C, 0x1F47C }, { 0x1F481, 0x1F483 }, { 0x1F485, 0x1F487 }, { 0x1F4AA, 0x1F4AA },
	{ 0x1F575, 0x1F575 }, { 0x1F57A, 0x1F57A }, { 0x1F590, 0x1F590 }, { 0x1F595, 0x1F596 },
	{ 0x1F645, 0x1F647 }, { 0x1F64B, 0x1F64F }, { 0x1F6B4, 0x1F6B6 }, { 0x1F926, 0x1F926 },
	{ 0x1F937, 0x1F939 }, { 0x1F93D, 0x1F93E }, { 0x1F9B5, 0x1F9B6 }, { 0x1F9B8, 0x1F9B9 },
	{ 0x1F9CD, 0x1F9CF }, { 0x1F9D1, 0x1F9DF },
};
} // namespace

static void
utf8_width_cache_set(wchar_t wc, u_int width, int allocated)
{
	if (allocated)
		log_debug("Unicode width cache: %08X=%u", (u_int)wc, width);
	utf8_width_cache[wc] = { width, allocated };
}

static void
utf8_add_to_width_cache(const char *s)
{
	struct utf8_record ud;
	enum utf8_state more;
	wchar_t wc;
	const char *errstr;
	char *copy, *cp, *end;
	u_int width;
	unsigned long long n, m;

	cp = copy = xstrdup(s);
	end = strchr(cp, '=');
	if (end == NULL) {
		free(copy);
		return;
	}
	*end++ = '\0';

	width = (u_int)strtonum(end, 0, 2, &errstr);
	if (errstr != NULL) {
		free(copy);
		return;
	}

	if (strncmp(cp, "U+", 2) == 0) {
		char *next;
		errno = 0;
		n = strtoull(cp + 2, &next, 16);
		if (next == cp + 2 || errno != 0 || n == 0 || n > UINT32_MAX) {
			free(copy);
			return;
		}
		m = n;
		if (*next == '-') {
			char *next2;
			if (strncmp(next + 1, "U+", 2) != 0) {
				free(copy);
				return;
			}
			errno = 0;
			m = strtoull(next + 3, &next2, 16);
			if (next2 == next + 3 || *next2 != '\0' || errno != 0 || m < n ||
			    m > UINT32_MAX) {
				free(copy);
				return;
			}
		} else if (*next != '\0') {
			free(copy);
			return;
		}
		for (; n <= m; n++)
			utf8_width_cache_set((wchar_t)n, width, 1);
	} else {
		utf8_no_width = 1;
		more = utf8_open(&ud, (u_char)*cp);
		if (more == UTF8_MORE) {
			while (*++cp != '\0' && more == UTF8_MORE)
				more = utf8_append(&ud, (u_char)*cp);
			if (more == UTF8_DONE && *cp == '\0' &&
			    utf8_to_codepoint(&ud, &wc) == UTF8_DONE)
				utf8_width_cache_set(wc, width, 1);
		}
		utf8_no_width = 0;
	}
	free(copy);
}

void
utf8_set_no_width(int value)
{
	utf8_no_width = value;
}

void
utf8_rebuild_width_cache(void)
{
	utf8_width_generation++;
	struct options_entry *o;
	struct options_array_item *a;
	union options_value *ov;
	const char *s;
	size_t i;
	wchar_t wc;

	utf8_width_cache.clear();

	for (wc = 0x1F1E6; wc <= 0x1F1FF; wc++)
		utf8_width_cache_set(wc, 1, 0);
	for (i = 0; i < nitems(utf8_default_width_cache_wide); i++) {
		for (wc = utf8_default_width_cache_wide[i][0];
		     wc <= utf8_default_width_cache_wide[i][1]; wc++)
			utf8_width_cache_set(wc, 2, 0);
	}

	if (global_options == NULL)
		return;
	o = options_get(global_options, "codepoint-widths");
	if (o == NULL)
		return;
	for (a = options_array_first(o); a != NULL; a = options_array_next(a)) {
		ov = options_array_item_value(a);
		s = options_value_string(ov);
		if (s != NULL)
			utf8_add_to_width_cache(s);
	}
}

u_int
utf8_store_size(void)
{
	return (u_int)utf8_items_by_index.size();
}

static int
utf8_put_item(const u_char *data, size_t size, u_int *index)
{
	std::string key((const char *)data, size);
	auto found = utf8_items_by_data.find(key);

	if (found != utf8_items_by_data.end()) {
		*index = found->second;
		log_debug("%s: found %.*s = %u", __func__, (int)size, data, *index);
		return 0;
	}
	if (utf8_items_by_index.size() >= utf8_store_limit ||
	    utf8_items_by_index.size() >= 16777216U)
		return -1;
	*index = (u_int)utf8_items_by_index.size();
	utf8_items_by_index.push_back(key);
	utf8_items_by_data.emplace(key, *index);
	log_debug("%s: added %.*s = %u", __func__, (int)size, data, *index);
	return 0;
}

enum utf8_state
utf8_from_data(const struct utf8_record *ud, utf8_packed *uc)
{
	u_int index;

	if (ud->width > 2)
		fatalx("invalid UTF-8 width: %u", ud->width);

	if (ud->size > UTF8_SIZE)
		goto fail;
	if (ud->size <= 3) {
		index = (((utf8_packed)ud->data[2] << 16) | ((utf8_packed)ud->data[1] << 8) |
		    ud->data[0]);
	} else if (utf8_put_item(ud->data, ud->size, &index) != 0)
		goto fail;
	*uc = (((utf8_packed)ud->width + 1) << 29) | ((utf8_packed)ud->size << 24) | index;
	log_debug("%s: (%d %d %.*s) -> %08x", __func__, ud->width, ud->size, (int)ud->size,
	    ud->data, *uc);
	return UTF8_DONE;

fail:
	if (ud->width == 0)
		*uc = (utf8_packed)1 << 29;
	else
		*uc = ((utf8_packed)2 << 29) | ((utf8_packed)1 << 24) | ' ';
	return UTF8_ERROR;
}

void
utf8_to_data(utf8_packed uc, struct utf8_record *ud)
{
	u_int index;

	memset(ud, 0, sizeof *ud);
	ud->size = ud->have = (uc >> 24) & 0x1f;
	ud->width = (uc >> 29) - 1;

	if (ud->size <= 3) {
		ud->data[2] = (uc >> 16);
		ud->data[1] = ((uc >> 8) & 0xff);
		ud->data[0] = (uc & 0xff);
	} else {
		index = (uc & 0xffffff);
		if (index >= utf8_items_by_index.size())
			memset(ud->data, ' ', ud->size);
		else
			memcpy(ud->data, utf8_items_by_index[index].data(), ud->size);
	}

	log_debug("%s: %08x -> (%d %d %.*s)", __func__, uc, ud->width, ud->size, (int)ud->size,
	    ud->data);
}

utf8_packed
utf8_pack_byte(u_char ch)
{
	return ((utf8_packed)2 << 29) | ((utf8_packed)1 << 24) | ch;
}

void
utf8_set_byte(struct utf8_record *ud, u_char ch)
{
	static const struct utf8_record empty = { { 0 }, 1, 1, 1 };

	memcpy(ud, &empty, sizeof *ud);
	*ud->data = ch;
}

void
utf8_copy_record(struct utf8_record *to, const struct utf8_record *from)
{
	memcpy(to, from, sizeof *to);
	if (to->size < sizeof to->data)
		memset(to->data + to->size, 0, sizeof to->data - to->size);
}

static size_t utf8_decode_first(const u_char *, size_t, wchar_t *);

enum utf8_state
utf8_lookup_width(const struct utf8_record *ud, u_int *width)
{
	wchar_t wc;
	int w;

	if (utf8_decode_first(ud->data, ud->size, &wc) == 0) {
		log_debug("UTF-8 %.*s is not valid", (int)ud->size, ud->data);
		return UTF8_ERROR;
	}
	auto found = utf8_width_cache.empty() ? utf8_width_cache.end() : utf8_width_cache.find(wc);
	if (found != utf8_width_cache.end()) {
		*width = found->second.width;
		log_debug("cached width for %08X is %d", (u_int)wc, *width);
		return UTF8_DONE;
	}

	/* The widths the C library gave lately, by code point: text repeats its characters. */
	struct utf8_recent_width *recent = &utf8_recent_widths[(u_int)wc % nitems(utf8_recent_widths)];
	if (recent->wc == wc && recent->generation == utf8_width_generation) {
		*width = recent->width;
		return UTF8_DONE;
	}

	w = wcwidth(wc);
	log_debug("wcwidth(%05X) returned %d", (u_int)wc, w);
	if (w < 0) {
		/* C1 controls take no space; anything else unknown takes one column. */
		w = (wc >= 0x80 && wc <= 0x9f) ? 0 : 1;
	}
	if (w > 2)
		w = 2;
	*width = (u_int)w;
	recent->wc = wc;
	recent->width = (u_char)w;
	recent->generation = utf8_width_generation;
	return UTF8_DONE;
}

/*
 * Decoded here rather than by the C library, whose converter follows the locale and costs a
 * call through its conversion tables for every character. The same sequences are refused:
 * overlong forms, surrogates, code points past U+10FFFF and NUL. Gives the bytes used, or 0.
 */
static size_t
utf8_decode_first(const u_char *p, size_t size, wchar_t *wc)
{
	u_int n, i, cp, min;

	if (size == 0)
		return 0;
	if (p[0] < 0x80) {
		n = 1;
		cp = p[0];
		min = 0;
	} else if ((p[0] & 0xe0) == 0xc0) {
		n = 2;
		cp = p[0] & 0x1f;
		min = 0x80;
	} else if ((p[0] & 0xf0) == 0xe0) {
		n = 3;
		cp = p[0] & 0x0f;
		min = 0x800;
	} else if ((p[0] & 0xf8) == 0xf0) {
		n = 4;
		cp = p[0] & 0x07;
		min = 0x10000;
	} else
		return 0;
	if (n > size)
		return 0;
	for (i = 1; i < n; i++) {
		if ((p[i] & 0xc0) != 0x80)
			return 0;
		cp = (cp << 6) | (p[i] & 0x3f);
	}
	if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0)
		return 0;
	*wc = (wchar_t)cp;
	return n;
}

enum utf8_state
utf8_to_codepoint(struct utf8_record *ud, wchar_t *wc)
{
	if (utf8_decode_first(ud->data, ud->size, wc) == 0) {
		log_debug("UTF-8 %.*s is not valid", (int)ud->size, ud->data);
		return UTF8_ERROR;
	}
	log_debug("UTF-8 %.*s is U+%06X", (int)ud->size, ud->data, (u_int)*wc);
	return UTF8_DONE;
}

enum utf8_state
utf8_from_codepoint(wchar_t wc, struct utf8_record *ud)
{
	u_int cp = (u_int)wc, width;
	u_char *p = ud->data;
	u_char n;

	memset(ud, 0, sizeof *ud);
	if (wc <= 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
		log_debug("UTF-8 %d is not a character", (int)wc);
		return UTF8_ERROR;
	}
	if (cp < 0x80) {
		p[0] = (u_char)cp;
		n = 1;
	} else if (cp < 0x800) {
		p[0] = (u_char)(0xc0 | (cp >> 6));
		p[1] = (u_char)(0x80 | (cp & 0x3f));
		n = 2;
	} else if (cp < 0x10000) {
		p[0] = (u_char)(0xe0 | (cp >> 12));
		p[1] = (u_char)(0x80 | ((cp >> 6) & 0x3f));
		p[2] = (u_char)(0x80 | (cp & 0x3f));
		n = 3;
	} else {
		p[0] = (u_char)(0xf0 | (cp >> 18));
		p[1] = (u_char)(0x80 | ((cp >> 12) & 0x3f));
		p[2] = (u_char)(0x80 | ((cp >> 6) & 0x3f));
		p[3] = (u_char)(0x80 | (cp & 0x3f));
		n = 4;
	}
	ud->have = ud->size = n;
	if (utf8_lookup_width(ud, &width) == UTF8_DONE) {
		ud->width = (u_char)width;
		return UTF8_DONE;
	}
	return UTF8_ERROR;
}

enum utf8_state
utf8_open(struct utf8_record *ud, u_char ch)
{
	memset(ud, 0, sizeof *ud);
	if (ch >= 0xc2 && ch <= 0xdf)
		ud->size = 2;
	else if (ch >= 0xe0 && ch <= 0xef)
		ud->size = 3;
	else if (ch >= 0xf0 && ch <= 0xf4)
		ud->size = 4;
	else
		return UTF8_ERROR;
	utf8_append(ud, ch);
	return UTF8_MORE;
}

enum utf8_state
utf8_append(struct utf8_record *ud, u_char ch)
{
	u_int width;

	if (ud->have >= ud->size)
		fatalx("UTF-8 character overflow");
	if (ud->size > sizeof ud->data)
		fatalx("UTF-8 character size too large");

	if (ud->have != 0 && (ch & 0xc0) != 0x80)
		ud->width = 0xff;

	ud->data[ud->have++] = ch;
	if (ud->have != ud->size)
		return UTF8_MORE;

	if (utf8_no_width)
		return UTF8_DONE;
	if (ud->width == 0xff)
		return UTF8_ERROR;
	if (utf8_lookup_width(ud, &width) != UTF8_DONE)
		return UTF8_ERROR;
	ud->width = (u_char)width;
	return UTF8_DONE;
}

int
utf8_make_visible(char *dst, const char *src, size_t len, int flag)
{
	struct utf8_record ud;
	const char *start = dst;
	const char *end = src + len;
	enum utf8_state more;
	size_t i;

	while (src < end) {
		if ((more = utf8_open(&ud, (u_char)*src)) == UTF8_MORE) {
			while (++src < end && more == UTF8_MORE)
				more = utf8_append(&ud, (u_char)*src);
			if (more == UTF8_DONE) {
				for (i = 0; i < ud.size; i++)
					*dst++ = (char)ud.data[i];
				continue;
			}
			src -= ud.have;
		}
		if ((flag & VIS_DQ) && src[0] == '$' && src < end - 1) {
			if (isalpha((u_char)src[1]) || src[1] == '_' || src[1] == '{')
				*dst++ = '\\';
			*dst++ = '$';
		} else if (src < end - 1)
			dst = vis(dst, (u_char)src[0], flag, (u_char)src[1]);
		else if (src < end)
			dst = vis(dst, (u_char)src[0], flag, '\0');
		src++;
	}
	*dst = '\0';
	return (int)(dst - start);
}

int
utf8_make_visible_alloc(char **dst, const char *src, int flag)
{
	return utf8_make_visible_len(dst, src, strlen(src), flag);
}

int
utf8_make_visible_len(char **dst, const char *src, size_t len, int flag)
{
	int n;

	*dst = (char *)xreallocarray(NULL, len + 1, 4);
	n = utf8_make_visible(*dst, src, len, flag);
	*dst = (char *)xrealloc(*dst, (size_t)n + 1);
	return n;
}

int
utf8_text_is_valid(const char *s)
{
	struct utf8_record ud;
	const char *end;
	enum utf8_state more;

	end = s + strlen(s);
	while (s < end) {
		if ((more = utf8_open(&ud, (u_char)*s)) == UTF8_MORE) {
			while (++s < end && more == UTF8_MORE)
				more = utf8_append(&ud, (u_char)*s);
			if (more == UTF8_DONE)
				continue;
			return 0;
		}
		if (*s < 0x20 || *s > 0x7e)
			return 0;
		s++;
	}
	return 1;
}

char *
utf8_text_sanitize(const char *src)
{
	char *dst = NULL;
	size_t n = 0;
	enum utf8_state more;
	struct utf8_record ud;
	u_int i;

	while (*src != '\0') {
		dst = (char *)xreallocarray(dst, n + 1, sizeof *dst);
		if ((more = utf8_open(&ud, (u_char)*src)) == UTF8_MORE) {
			while (*++src != '\0' && more == UTF8_MORE)
				more = utf8_append(&ud, (u_char)*src);
			if (more == UTF8_DONE) {
				dst = (char *)xreallocarray(dst, n + ud.width, sizeof *dst);
				for (i = 0; i < ud.width; i++)
					dst[n++] = '_';
				continue;
			}
			src -= ud.have;
		}
		if (*src > 0x1f && *src < 0x7f)
			dst[n++] = *src;
		else
			dst[n++] = '_';
		src++;
	}
	dst = (char *)xreallocarray(dst, n + 1, sizeof *dst);
	dst[n] = '\0';
	return dst;
}

size_t
utf8_strlen(const struct utf8_record *s)
{
	size_t i;

	for (i = 0; s[i].size != 0; i++)
		;
	return i;
}

u_int
utf8_strwidth(const struct utf8_record *s, ssize_t n)
{
	ssize_t i;
	u_int width = 0;

	for (i = 0; s[i].size != 0; i++) {
		if (n != -1 && n == i)
			break;
		width += s[i].width;
	}
	return width;
}

struct utf8_record *
utf8_fromcstr(const char *src)
{
	struct utf8_record *dst = NULL;
	size_t n = 0;
	enum utf8_state more;

	while (*src != '\0') {
		dst = (struct utf8_record *)xreallocarray(dst, n + 1, sizeof *dst);
		if ((more = utf8_open(&dst[n], (u_char)*src)) == UTF8_MORE) {
			while (*++src != '\0' && more == UTF8_MORE)
				more = utf8_append(&dst[n], (u_char)*src);
			if (more == UTF8_DONE) {
				n++;
				continue;
			}
			src -= dst[n].have;
		}
		utf8_set_byte(&dst[n], (u_char)*src);
		n++;
		src++;
	}
	dst = (struct utf8_record *)xreallocarray(dst, n + 1, sizeof *dst);
	dst[n].size = 0;
	return dst;
}

char *
utf8_join(const struct utf8_record *s)
{
	char *dst = NULL;
	size_t n = 0;

	for (; s->size != 0; s++) {
		dst = (char *)xreallocarray(dst, n + s->size, sizeof *dst);
		memcpy(dst + n, s->data, s->size);
		n += s->size;
	}
	dst = (char *)xreallocarray(dst, n + 1, sizeof *dst);
	dst[n] = '\0';
	return dst;
}

u_int
utf8_cstrwidth(const char *s)
{
	struct utf8_record tmp;
	u_int width;
	enum utf8_state more;

	width = 0;
	while (*s != '\0') {
		if ((more = utf8_open(&tmp, (u_char)*s)) == UTF8_MORE) {
			while (*++s != '\0' && more == UTF8_MORE)
				more = utf8_append(&tmp, (u_char)*s);
			if (more == UTF8_DONE) {
				width += tmp.width;
				continue;
			}
			s -= tmp.have;
		}
		if (*s > 0x1f && *s != 0x7f)
			width++;
		s++;
	}
	return width;
}

char *
utf8_pad_right(const char *s, u_int width)
{
	size_t slen;
	char *out;
	u_int n, i;

	n = utf8_cstrwidth(s);
	if (n >= width)
		return xstrdup(s);

	slen = strlen(s);
	out = (char *)xmalloc(slen + 1 + (width - n));
	memcpy(out, s, slen);
	for (i = n; i < width; i++)
		out[slen++] = ' ';
	out[slen] = '\0';
	return out;
}

char *
utf8_pad_left(const char *s, u_int width)
{
	size_t slen;
	char *out;
	u_int n, i;

	n = utf8_cstrwidth(s);
	if (n >= width)
		return xstrdup(s);

	slen = strlen(s);
	out = (char *)xmalloc(slen + 1 + (width - n));
	for (i = n; i < width; i++)
		out[i - n] = ' ';
	memcpy(out + (width - n), s, slen);
	out[slen + (width - n)] = '\0';
	return out;
}

int
utf8_text_has(const char *s, struct utf8_record *ud)
{
	struct utf8_record *copy, *loop;

	copy = utf8_fromcstr(s);
	for (loop = copy; loop->size != 0; loop++) {
		if (loop->size != ud->size)
			continue;
		if (memcmp(loop->data, ud->data, loop->size) == 0) {
			free(copy);
			return 1;
		}
	}
	free(copy);
	return 0;
}

/* The code point of the first character of possibly combined data, without logging. */
static int
utf8_first_codepoint(const u_char *data, size_t size, wchar_t *wc, size_t *used)
{
	size_t n = utf8_decode_first(data, size, wc);

	if (n == 0)
		return 0;
	*used = n;
	return 1;
}

int
utf8_is_white_space(const struct utf8_record *ud)
{
	size_t off = 0, used;
	wchar_t wc;

	while (off < ud->size) {
		if (!utf8_first_codepoint(ud->data + off, ud->size - off, &wc, &used))
			return 0;
		if ((wc >= 0x09 && wc <= 0x0d) || wc == 0x20 || wc == 0x85 || wc == 0xa0 ||
		    wc == 0x1680 || (wc >= 0x2000 && wc <= 0x200a) || wc == 0x2028 ||
		    wc == 0x2029 || wc == 0x202f || wc == 0x205f || wc == 0x3000)
			return 1;
		off += used;
	}
	return 0;
}

int
utf8_is_joiner(const struct utf8_record *ud)
{
	return ud->size == 3 && memcmp(ud->data, "\342\200\215", 3) == 0;
}

int
utf8_ends_in_joiner(const struct utf8_record *ud)
{
	return ud->size >= 3 && memcmp(ud->data + ud->size - 3, "\342\200\215", 3) == 0;
}

int
utf8_is_emoji_selector(const struct utf8_record *ud)
{
	return ud->size == 3 && memcmp(ud->data, "\357\270\217", 3) == 0;
}

int
utf8_is_filler(const struct utf8_record *ud)
{
	return ud->size == 3 && memcmp(ud->data, "\343\205\244", 3) == 0;
}

static int
utf8_is_regional_indicator(wchar_t wc)
{
	return wc >= 0x1F1E6 && wc <= 0x1F1FF;
}

static int
utf8_is_modifier_base(wchar_t wc)
{
	size_t i;

	for (i = 0; i < nitems(utf8_modifier_bases); i++) {
		if (wc >= utf8_modifier_bases[i][0] && wc <= utf8_modifier_bases[i][1])
			return 1;
	}
	return 0;
}

int
utf8_pair_combines(const struct utf8_record *first, const struct utf8_record *second)
{
	wchar_t a, b;
	size_t used_a, used_b;

	if (!utf8_first_codepoint(first->data, first->size, &a, &used_a))
		return 0;
	if (!utf8_first_codepoint(second->data, second->size, &b, &used_b))
		return 0;

	if (utf8_is_regional_indicator(a) && utf8_is_regional_indicator(b)) {
		/* Two indicators make a flag; a third does not join the pair. */
		return used_a == first->size && used_b == second->size;
	}
	if (a >= 0x1F3FB && a <= 0x1F3FF && utf8_is_modifier_base(b))
		return 1;
	return 0;
}

int
utf8_jamo_class(const struct utf8_record *ud)
{
	wchar_t wc;
	size_t used;

	if (ud->size < 3 || !utf8_first_codepoint(ud->data, 3, &wc, &used) || used != 3)
		return 0;
	if ((wc >= 0x1100 && wc <= 0x115f) || (wc >= 0xa960 && wc <= 0xa97c))
		return 1;
	if ((wc >= 0x1160 && wc <= 0x11a7) || (wc >= 0xd7b0 && wc <= 0xd7c6))
		return 2;
	if ((wc >= 0x11a8 && wc <= 0x11ff) || (wc >= 0xd7cb && wc <= 0xd7fb))
		return 3;
	return 0;
}

int
utf8_jamo_combines(const struct utf8_record *previous, const struct utf8_record *ud)
{
	struct utf8_record last;
	int cls, prev_cls;

	if (ud->size != 3)
		return 0;
	cls = utf8_jamo_class(ud);
	if (cls == 0)
		return 0;
	if (cls == 1)
		return 1;
	if (previous->size < 3)
		return 3;
	memset(&last, 0, sizeof last);
	memcpy(last.data, previous->data + previous->size - 3, 3);
	last.size = last.have = 3;
	prev_cls = utf8_jamo_class(&last);
	if (cls == 2 && prev_cls == 1)
		return 2;
	if (cls == 3 && prev_cls == 2)
		return 2;
	return 3;
}

