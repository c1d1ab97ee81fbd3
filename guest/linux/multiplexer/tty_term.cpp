// Terminal descriptions of client terminals.
#include <ctype.h>
#include <fnmatch.h>

#include <curses.h>
#include <term.h>

#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/tty_term.h"

struct tty_code {
	enum tty_code_type type;
	union {
		char *string;
		int number;
		int flag;
	} value;
};

struct tty_term {
	char *name;
	int features;
	char acs[256][2];
	struct tty_code *codes;
	int flags;
	LIST_ENTRY(tty_term) entry;
};

static LIST_HEAD(, tty_term) tty_terms = LIST_HEAD_INITIALIZER(tty_terms);

const struct tty_term_code_entry tty_term_codes[] = {
	{ TTYCODE_STRING, "acsc" },
	{ TTYCODE_FLAG, "am" },
	{ TTYCODE_FLAG, "AX" },
	{ TTYCODE_FLAG, "bce" },
	{ TTYCODE_STRING, "bel" },
	{ TTYCODE_STRING, "Bidi" },
	{ TTYCODE_STRING, "blink" },
	{ TTYCODE_STRING, "bold" },
	{ TTYCODE_STRING, "civis" },
	{ TTYCODE_STRING, "clear" },
	{ TTYCODE_STRING, "Clmg" },
	{ TTYCODE_STRING, "Cmg" },
	{ TTYCODE_STRING, "cnorm" },
	{ TTYCODE_NUMBER, "colors" },
	{ TTYCODE_STRING, "Cr" },
	{ TTYCODE_STRING, "Cs" },
	{ TTYCODE_STRING, "csr" },
	{ TTYCODE_STRING, "cub" },
	{ TTYCODE_STRING, "cub1" },
	{ TTYCODE_STRING, "cud" },
	{ TTYCODE_STRING, "cud1" },
	{ TTYCODE_STRING, "cuf" },
	{ TTYCODE_STRING, "cuf1" },
	{ TTYCODE_STRING, "cup" },
	{ TTYCODE_STRING, "cuu" },
	{ TTYCODE_STRING, "cuu1" },
	{ TTYCODE_STRING, "cvvis" },
	{ TTYCODE_STRING, "dch" },
	{ TTYCODE_STRING, "dch1" },
	{ TTYCODE_STRING, "dim" },
	{ TTYCODE_STRING, "dl" },
	{ TTYCODE_STRING, "dl1" },
	{ TTYCODE_STRING, "Dsbp" },
	{ TTYCODE_STRING, "Dseks" },
	{ TTYCODE_STRING, "Dsesc" },
	{ TTYCODE_STRING, "Dsfcs" },
	{ TTYCODE_STRING, "Dsmg" },
	{ TTYCODE_STRING, "E3" },
	{ TTYCODE_STRING, "ech" },
	{ TTYCODE_STRING, "ed" },
	{ TTYCODE_STRING, "el" },
	{ TTYCODE_STRING, "el1" },
	{ TTYCODE_STRING, "enacs" },
	{ TTYCODE_STRING, "Enbp" },
	{ TTYCODE_STRING, "Eneks" },
	{ TTYCODE_STRING, "Enesc" },
	{ TTYCODE_STRING, "Enfcs" },
	{ TTYCODE_STRING, "Enmg" },
	{ TTYCODE_STRING, "fsl" },
	{ TTYCODE_STRING, "Hls" },
	{ TTYCODE_STRING, "home" },
	{ TTYCODE_STRING, "hpa" },
	{ TTYCODE_STRING, "ich" },
	{ TTYCODE_STRING, "ich1" },
	{ TTYCODE_STRING, "il" },
	{ TTYCODE_STRING, "il1" },
	{ TTYCODE_STRING, "ind" },
	{ TTYCODE_STRING, "indn" },
	{ TTYCODE_STRING, "invis" },
	{ TTYCODE_STRING, "kcbt" },
	{ TTYCODE_STRING, "kcub1" },
	{ TTYCODE_STRING, "kcud1" },
	{ TTYCODE_STRING, "kcuf1" },
	{ TTYCODE_STRING, "kcuu1" },
	{ TTYCODE_STRING, "kDC" },
	{ TTYCODE_STRING, "kDC3" },
	{ TTYCODE_STRING, "kDC4" },
	{ TTYCODE_STRING, "kDC5" },
	{ TTYCODE_STRING, "kDC6" },
	{ TTYCODE_STRING, "kDC7" },
	{ TTYCODE_STRING, "kdch1" },
	{ TTYCODE_STRING, "kDN" },
	{ TTYCODE_STRING, "kDN3" },
	{ TTYCODE_STRING, "kDN4" },
	{ TTYCODE_STRING, "kDN5" },
	{ TTYCODE_STRING, "kDN6" },
	{ TTYCODE_STRING, "kDN7" },
	{ TTYCODE_STRING, "kend" },
	{ TTYCODE_STRING, "kEND" },
	{ TTYCODE_STRING, "kEND3" },
	{ TTYCODE_STRING, "kEND4" },
	{ TTYCODE_STRING, "kEND5" },
	{ TTYCODE_STRING, "kEND6" },
	{ TTYCODE_STRING, "kEND7" },
	{ TTYCODE_STRING, "kf1" },
	{ TTYCODE_STRING, "kf10" },
	{ TTYCODE_STRING, "kf11" },
	{ TTYCODE_STRING, "kf12" },
	{ TTYCODE_STRING, "kf13" },
	{ TTYCODE_STRING, "kf14" },
	{ TTYCODE_STRING, "kf15" },
	{ TTYCODE_STRING, "kf16" },
	{ TTYCODE_STRING, "kf17" },
	{ TTYCODE_STRING, "kf18" },
	{ TTYCODE_STRING, "kf19" },
	{ TTYCODE_STRING, "kf2" },
	{ TTYCODE_STRING, "kf20" },
	{ TTYCODE_STRING, "kf21" },
	{ TTYCODE_STRING, "kf22" },
	{ TTYCODE_STRING, "kf23" },
	{ TTYCODE_STRING, "kf24" },
	{ TTYCODE_STRING, "kf25" },
	{ TTYCODE_STRING, "kf26" },
	{ TTYCODE_STRING, "kf27" },
	{ TTYCODE_STRING, "kf28" },
	{ TTYCODE_STRING, "kf29" },
	{ TTYCODE_STRING, "kf3" },
	{ TTYCODE_STRING, "kf30" },
	{ TTYCODE_STRING, "kf31" },
	{ TTYCODE_STRING, "kf32" },
	{ TTYCODE_STRING, "kf33" },
	{ TTYCODE_STRING, "kf34" },
	{ TTYCODE_STRING, "kf35" },
	{ TTYCODE_STRING, "kf36" },
	{ TTYCODE_STRING, "kf37" },
	{ TTYCODE_STRING, "kf38" },
	{ TTYCODE_STRING, "kf39" },
	{ TTYCODE_STRING, "kf4" },
	{ TTYCODE_STRING, "kf40" },
	{ TTYCODE_STRING, "kf41" },
	{ TTYCODE_STRING, "kf42" },
	{ TTYCODE_STRING, "kf43" },
	{ TTYCODE_STRING, "kf44" },
	{ TTYCODE_STRING, "kf45" },
	{ TTYCODE_STRING, "kf46" },
	{ TTYCODE_STRING, "kf47" },
	{ TTYCODE_STRING, "kf48" },
	{ TTYCODE_STRING, "kf49" },
	{ TTYCODE_STRING, "kf5" },
	{ TTYCODE_STRING, "kf50" },
	{ TTYCODE_STRING, "kf51" },
	{ TTYCODE_STRING, "kf52" },
	{ TTYCODE_STRING, "kf53" },
	{ TTYCODE_STRING, "kf54" },
	{ TTYCODE_STRING, "kf55" },
	{ TTYCODE_STRING, "kf56" },
	{ TTYCODE_STRING, "kf57" },
	{ TTYCODE_STRING, "kf58" },
	{ TTYCODE_STRING, "kf59" },
	{ TTYCODE_STRING, "kf6" },
	{ TTYCODE_STRING, "kf60" },
	{ TTYCODE_STRING, "kf61" },
	{ TTYCODE_STRING, "kf62" },
	{ TTYCODE_STRING, "kf63" },
	{ TTYCODE_STRING, "kf7" },
	{ TTYCODE_STRING, "kf8" },
	{ TTYCODE_STRING, "kf9" },
	{ TTYCODE_STRING, "kHOM" },
	{ TTYCODE_STRING, "kHOM3" },
	{ TTYCODE_STRING, "kHOM4" },
	{ TTYCODE_STRING, "kHOM5" },
	{ TTYCODE_STRING, "kHOM6" },
	{ TTYCODE_STRING, "kHOM7" },
	{ TTYCODE_STRING, "khome" },
	{ TTYCODE_STRING, "kIC" },
	{ TTYCODE_STRING, "kIC3" },
	{ TTYCODE_STRING, "kIC4" },
	{ TTYCODE_STRING, "kIC5" },
	{ TTYCODE_STRING, "kIC6" },
	{ TTYCODE_STRING, "kIC7" },
	{ TTYCODE_STRING, "kich1" },
	{ TTYCODE_STRING, "kind" },
	{ TTYCODE_STRING, "kLFT" },
	{ TTYCODE_STRING, "kLFT3" },
	{ TTYCODE_STRING, "kLFT4" },
	{ TTYCODE_STRING, "kLFT5" },
	{ TTYCODE_STRING, "kLFT6" },
	{ TTYCODE_STRING, "kLFT7" },
	{ TTYCODE_STRING, "kmous" },
	{ TTYCODE_STRING, "knp" },
	{ TTYCODE_STRING, "kNXT" },
	{ TTYCODE_STRING, "kNXT3" },
	{ TTYCODE_STRING, "kNXT4" },
	{ TTYCODE_STRING, "kNXT5" },
	{ TTYCODE_STRING, "kNXT6" },
	{ TTYCODE_STRING, "kNXT7" },
	{ TTYCODE_STRING, "kpp" },
	{ TTYCODE_STRING, "kPRV" },
	{ TTYCODE_STRING, "kPRV3" },
	{ TTYCODE_STRING, "kPRV4" },
	{ TTYCODE_STRING, "kPRV5" },
	{ TTYCODE_STRING, "kPRV6" },
	{ TTYCODE_STRING, "kPRV7" },
	{ TTYCODE_STRING, "kri" },
	{ TTYCODE_STRING, "kRIT" },
	{ TTYCODE_STRING, "kRIT3" },
	{ TTYCODE_STRING, "kRIT4" },
	{ TTYCODE_STRING, "kRIT5" },
	{ TTYCODE_STRING, "kRIT6" },
	{ TTYCODE_STRING, "kRIT7" },
	{ TTYCODE_STRING, "kUP" },
	{ TTYCODE_STRING, "kUP3" },
	{ TTYCODE_STRING, "kUP4" },
	{ TTYCODE_STRING, "kUP5" },
	{ TTYCODE_STRING, "kUP6" },
	{ TTYCODE_STRING, "kUP7" },
	{ TTYCODE_STRING, "Ms" },
	{ TTYCODE_STRING, "Nobr" },
	{ TTYCODE_STRING, "ol" },
	{ TTYCODE_STRING, "op" },
	{ TTYCODE_STRING, "Rect" },
	{ TTYCODE_STRING, "rev" },
	{ TTYCODE_FLAG, "RGB" },
	{ TTYCODE_STRING, "ri" },
	{ TTYCODE_STRING, "rin" },
	{ TTYCODE_STRING, "rmacs" },
	{ TTYCODE_STRING, "rmcup" },
	{ TTYCODE_STRING, "rmkx" },
	{ TTYCODE_STRING, "Se" },
	{ TTYCODE_STRING, "setab" },
	{ TTYCODE_STRING, "setaf" },
	{ TTYCODE_STRING, "setal" },
	{ TTYCODE_STRING, "setrgbb" },
	{ TTYCODE_STRING, "setrgbf" },
	{ TTYCODE_STRING, "Setulc" },
	{ TTYCODE_STRING, "Setulc1" },
	{ TTYCODE_STRING, "sgr0" },
	{ TTYCODE_STRING, "sitm" },
	{ TTYCODE_STRING, "smacs" },
	{ TTYCODE_STRING, "smcup" },
	{ TTYCODE_STRING, "smkx" },
	{ TTYCODE_STRING, "Smol" },
	{ TTYCODE_STRING, "smso" },
	{ TTYCODE_STRING, "smul" },
	{ TTYCODE_STRING, "Smulx" },
	{ TTYCODE_STRING, "smxx" },
	{ TTYCODE_STRING, "Spb" },
	{ TTYCODE_FLAG, "Sxl" },
	{ TTYCODE_STRING, "Ss" },
	{ TTYCODE_STRING, "Swd" },
	{ TTYCODE_STRING, "Sync" },
	{ TTYCODE_FLAG, "Tc" },
	{ TTYCODE_STRING, "tsl" },
	{ TTYCODE_NUMBER, "U8" },
	{ TTYCODE_STRING, "vpa" },
	{ TTYCODE_FLAG, "XT" },
};

u_int
tty_term_ncodes(void)
{
	return 236;
}

int
tty_term_code_number(const char *name)
{
	u_int i;

	for (i = 0; i < tty_term_ncodes(); i++) {
		if (strcmp(tty_term_codes[i].name, name) == 0)
			return (int)i;
	}
	return -1;
}

/* Drops terminfo delays ("$<...>"), which only matter to real serial lines. */
static char *
tty_term_strip(const char *s)
{
	const char *ptr;
	static char buf[8192];
	size_t len;

	if (strchr(s, '$') == NULL)
		return xstrdup(s);

	len = 0;
	for (ptr = s; *ptr != '\0'; ptr++) {
		if (*ptr == '$' && *(ptr + 1) == '<') {
			while (*ptr != '\0' && *ptr != '>')
				ptr++;
			if (*ptr == '>')
				ptr++;
			if (*ptr == '\0')
				break;
		}

		buf[len++] = *ptr;
		if (len == (sizeof buf) - 1)
			break;
	}
	buf[len] = '\0';

	return xstrdup(buf);
}

/*
 * Capability strings come from clients, and expansion reads its parameters by the types the
 * string asks for: a string that takes a number where a text was passed (or the reverse), or a
 * parameter that was never passed, would read past the arguments. So a string is expanded only
 * when a walk over its operations finds each parameter used as the type it has, and no operation
 * takes more from the stack than was put there. strmask has bit n-1 set when parameter n is a
 * text.
 */
int
tty_term_capability_valid(const char *s, int nparams, int strmask)
{
	enum { NUM, STR };
	int stack[64], depth = 0, vars[52], n, type;
	const char *p = s;

	for (n = 0; n < 52; n++)
		vars[n] = NUM;
	while (*p != '\0') {
		if (*p++ != '%')
			continue;
		if (*p == '\0')
			return 0;
		switch (*p) {
		case '%':
			p++;
			break;
		case 'p':
			p++;
			if (*p < '1' || *p > '9')
				return 0;
			n = *p++ - '0';
			if (n > nparams || depth == 64)
				return 0;
			stack[depth++] = (strmask & (1 << (n - 1))) ? STR : NUM;
			break;
		case 'P':
		case 'g':
			type = *p++;
			if (!isalpha((u_char)*p))
				return 0;
			n = islower((u_char)*p) ? *p - 'a' : 26 + *p - 'A';
			p++;
			if (type == 'P') {
				if (depth == 0)
					return 0;
				vars[n] = stack[--depth];
			} else {
				if (depth == 64)
					return 0;
				stack[depth++] = vars[n];
			}
			break;
		case '{':
			p++;
			while (isdigit((u_char)*p))
				p++;
			if (*p++ != '}' || depth == 64)
				return 0;
			stack[depth++] = NUM;
			break;
		case '\'':
			p++;
			if (*p == '\0' || p[1] != '\'' || depth == 64)
				return 0;
			p += 2;
			stack[depth++] = NUM;
			break;
		case 'l':
			p++;
			if (depth == 0 || stack[depth - 1] != STR)
				return 0;
			stack[depth - 1] = NUM;
			break;
		case '+': case '-': case '*': case '/': case 'm': case '&': case '|': case '^':
		case '=': case '>': case '<': case 'A': case 'O':
			p++;
			if (depth < 2 || stack[depth - 1] != NUM || stack[depth - 2] != NUM)
				return 0;
			depth--;
			break;
		case '!':
		case '~':
			p++;
			if (depth == 0 || stack[depth - 1] != NUM)
				return 0;
			break;
		case 'i':
			p++;
			if (nparams < 2 || (strmask & 3) != 0)
				return 0;
			break;
		case '?':
		case ';':
		case 'e':
			p++;
			break;
		case 't':
			p++;
			if (depth == 0 || stack[depth - 1] != NUM)
				return 0;
			depth--;
			break;
		default:
			/* A printf-style output: [:flags][width][.precision] then d, o, x, X, c or s. */
			if (*p == ':')
				p++;
			while (*p != '\0' && strchr("-+# ", *p) != NULL)
				p++;
			while (isdigit((u_char)*p) || *p == '.')
				p++;
			if (*p == '\0' || strchr("doxXcs", *p) == NULL || depth == 0)
				return 0;
			if ((*p == 's') != (stack[depth - 1] == STR))
				return 0;
			depth--;
			p++;
			break;
		}
	}
	return 1;
}

int
tty_term_read_terminfo(const char *name, int fd, char ***caps, u_int *ncaps, char **cause)
{
	const struct tty_term_code_entry *ent;
	const char **fallback;
	int error, n;
	u_int i;
	const char *s;
	char tmp[11];

	*caps = NULL;
	*ncaps = 0;
	if (setupterm((char *)name, fd, &error) != OK) {
		/* The database may lack this terminal on a small guest: use the built-in ones. */
		fallback = tty_term_fallback(name);
		if (fallback != NULL && (error == -1 || error == 0)) {
			for (i = 0; fallback[i] != NULL; i++) {
				*caps = (char **)xreallocarray(*caps, (*ncaps) + 1, sizeof **caps);
				(*caps)[(*ncaps)++] = xstrdup(fallback[i]);
			}
			return 0;
		}
		switch (error) {
		case 1:
			xasprintf(cause, "can't use hardcopy terminal: %s", name);
			break;
		case 0:
			xasprintf(cause, "missing or unsuitable terminal: %s", name);
			break;
		case -1:
			xasprintf(cause, "can't find terminfo database");
			break;
		default:
			xasprintf(cause, "unknown error");
			break;
		}
		return -1;
	}

	for (i = 0; i < tty_term_ncodes(); i++) {
		ent = &tty_term_codes[i];
		switch (ent->type) {
		case TTYCODE_NONE:
			continue;
		case TTYCODE_STRING:
			s = tigetstr((char *)ent->name);
			if (s == NULL || s == (char *)-1)
				continue;
			break;
		case TTYCODE_NUMBER:
			n = tigetnum((char *)ent->name);
			if (n == -1 || n == -2)
				continue;
			xsnprintf(tmp, sizeof tmp, "%d", n);
			s = tmp;
			break;
		case TTYCODE_FLAG:
			n = tigetflag((char *)ent->name);
			if (n == -1)
				continue;
			s = n ? "1" : "0";
			break;
		default:
			fatalx("unknown capability type");
		}
		*caps = (char **)xreallocarray(*caps, (*ncaps) + 1, sizeof **caps);
		xasprintf(&(*caps)[*ncaps], "%s=%s", ent->name, s);
		(*ncaps)++;
	}

	del_curterm(cur_term);
	return 0;
}

void
tty_term_free_entries(char **caps, u_int ncaps)
{
	u_int i;

	for (i = 0; i < ncaps; i++)
		free(caps[i]);
	free(caps);
}

static void
tty_term_set_code(struct tty_term *term, int i, const char *value, int remove)
{
	struct tty_code *code = &term->codes[i];
	const char *errstr;
	int n;

	if (remove) {
		if (code->type == TTYCODE_STRING)
			free(code->value.string);
		code->type = TTYCODE_NONE;
		return;
	}
	switch (tty_term_codes[i].type) {
	case TTYCODE_NONE:
		break;
	case TTYCODE_STRING:
		if (code->type == TTYCODE_STRING)
			free(code->value.string);
		code->value.string = xstrdup(value);
		code->type = TTYCODE_STRING;
		break;
	case TTYCODE_NUMBER:
		n = (int)strtonum(value, 0, INT_MAX, &errstr);
		if (errstr != NULL)
			break;
		code->value.number = n;
		code->type = TTYCODE_NUMBER;
		break;
	case TTYCODE_FLAG:
		code->value.flag = 1;
		code->type = TTYCODE_FLAG;
		break;
	}
}

void
tty_term_change_codes(struct tty_term *term, const char *s, int quiet, int feature_flags)
{
	char entry[8192], *value;
	const char *cp;
	size_t len = 0;
	int remove, i;

	for (cp = s;; cp++) {
		if (*cp == ':' && cp[1] == ':') {
			if (len == sizeof entry - 2)
				return;
			entry[len++] = ':';
			cp++;
			continue;
		}
		if (*cp != ':' && *cp != '\0') {
			if (len == sizeof entry - 2)
				return; /* too long: the rest is ignored */
			entry[len++] = *cp;
			continue;
		}
		entry[len] = '\0';
		if (len != 0) {
			remove = 0;
			value = strchr(entry, '=');
			if (value != NULL) {
				*value++ = '\0';
				char *decoded = (char *)xmalloc(strlen(value) + 1);
				if (strunvis(decoded, value) == -1)
					strlcpy(decoded, value, strlen(value) + 1);
				if (!quiet)
					log_debug("%s override: %s=%s", term->name, entry, decoded);
				value = decoded;
			} else if (entry[len - 1] == '@') {
				entry[len - 1] = '\0';
				remove = 1;
				if (!quiet)
					log_debug("%s override: %s@", term->name, entry);
			} else if (!quiet)
				log_debug("%s override: %s", term->name, entry);

			for (i = 0; i < (int)tty_term_ncodes(); i++) {
				if (strcmp(tty_term_codes[i].name, entry) != 0)
					continue;
				if ((feature_flags & 0x100) && term->codes[i].type != TTYCODE_NONE)
					continue;
				tty_term_set_code(term, i, value != NULL ? value : "", remove);
			}
			if (value != NULL)
				free(value);
		}
		len = 0;
		if (*cp == '\0')
			break;
	}
}

/* The pattern of an option value up to its first single ":"; NULL when too long. */
static char *
tty_term_pattern(const char *value, const char **rest)
{
	char pattern[8192];
	size_t len = 0;
	const char *cp;

	for (cp = value; *cp != '\0'; cp++) {
		if (*cp == ':' && cp[1] == ':') {
			if (len == sizeof pattern - 2)
				return NULL;
			pattern[len++] = ':';
			cp++;
			continue;
		}
		if (*cp == ':')
			break;
		if (len == sizeof pattern - 2)
			return NULL;
		pattern[len++] = *cp;
	}
	pattern[len] = '\0';
	*rest = (*cp == ':') ? cp + 1 : cp;
	return xstrdup(pattern);
}

void
tty_term_run_overrides(struct tty_term *term)
{
	struct options_entry *o;
	struct options_array_item *a;
	union options_value *ov;
	const char *rest, *acs, *s;
	char *pattern;
	int code;

	o = options_get_only(global_options, "terminal-overrides");
	for (a = (o != NULL) ? options_array_first(o) : NULL; a != NULL;
	     a = options_array_next(a)) {
		ov = options_array_item_value(a);
		if ((pattern = tty_term_pattern(ov->string, &rest)) == NULL)
			continue;
		if (fnmatch(pattern, term->name, 0) == 0)
			tty_term_change_codes(term, rest, 0, 0);
		free(pattern);
	}

	log_debug("SIXEL flag is %d", !!(term->flags & TERM_SIXEL));
	if (tty_term_has_name(term, "setrgbf") && tty_term_has_name(term, "setrgbb"))
		term->flags |= TERM_RGBCOLOURS;
	else
		term->flags &= ~TERM_RGBCOLOURS;
	log_debug("RGBCOLOURS flag is %d", !!(term->flags & TERM_RGBCOLOURS));
	if (tty_term_has_name(term, "Cmg") && tty_term_has_name(term, "Clmg"))
		term->flags |= TERM_DECSLRM;
	else
		term->flags &= ~TERM_DECSLRM;
	log_debug("DECSLRM flag is %d", !!(term->flags & TERM_DECSLRM));
	if (tty_term_has_name(term, "Rect"))
		term->flags |= TERM_DECFRA;
	else
		term->flags &= ~TERM_DECFRA;
	log_debug("DECFRA flag is %d", !!(term->flags & TERM_DECFRA));
	code = tty_term_code_number("am");
	if (!tty_term_has_code(term, code) || !tty_term_flag_value(term, code))
		term->flags |= TERM_NOAM;
	else
		term->flags &= ~TERM_NOAM;
	log_debug("NOAM flag is %d", !!(term->flags & TERM_NOAM));

	memset(term->acs, 0, sizeof term->acs);
	code = tty_term_code_number("acsc");
	if (tty_term_has_code(term, code))
		acs = tty_term_string(term, code);
	else
		acs = "a#j+k+l+m+n+o-p-q-r-s-t+u+v+w+x|y<z>~.";
	for (; acs[0] != '\0' && acs[1] != '\0'; acs += 2)
		term->acs[(u_char)acs[0]][0] = acs[1];

	code = tty_term_code_number("Ms");
	if (term->codes[code].type == TTYCODE_STRING) {
		s = tty_term_expand_ss(term, code, "c", "?");
		if (*s != '\0')
			term->flags &= ~TERM_INVALIDMS;
		else {
			log_debug("removing invalid Ms capability");
			term->flags |= TERM_INVALIDMS;
			tty_term_set_code(term, code, NULL, 1);
		}
	}
}

struct tty_term *
tty_term_build(const char *name, char **caps, u_int ncaps, char **cause)
{
	struct tty_term *term;
	const char *s, *value, *errstr;
	char *copy;
	u_int i, j;
	size_t namelen;
	int n;

	log_debug("adding term %s", name);

	term = (struct tty_term *)xcalloc(1, sizeof *term);
	term->name = xstrdup(name);
	term->codes = (struct tty_code *)xcalloc(tty_term_ncodes(), sizeof *term->codes);
	LIST_INSERT_HEAD(&tty_terms, term, entry);

	for (i = 0; i < ncaps; i++) {
		namelen = strcspn(caps[i], "=");
		if (namelen == 0 || caps[i][namelen] != '=')
			continue;
		value = caps[i] + namelen + 1;

		for (j = 0; j < tty_term_ncodes(); j++) {
			s = tty_term_codes[j].name;
			if (strlen(s) != namelen || strncmp(s, caps[i], namelen) != 0)
				continue;
			struct tty_code *code = &term->codes[j];
			switch (tty_term_codes[j].type) {
			case TTYCODE_NONE:
				break;
			case TTYCODE_STRING:
				if (code->type == TTYCODE_STRING)
					free(code->value.string);
				code->type = TTYCODE_STRING;
				code->value.string = tty_term_strip(value);
				break;
			case TTYCODE_NUMBER:
				n = (int)strtonum(value, 0, INT_MAX, &errstr);
				if (errstr != NULL)
					log_debug("%s: %s", s, errstr);
				else {
					code->type = TTYCODE_NUMBER;
					code->value.number = n;
				}
				break;
			case TTYCODE_FLAG:
				code->type = TTYCODE_FLAG;
				code->value.flag = (*value == '1');
				break;
			}
		}
	}

	/* Terminal features come with the client terminal; overrides apply either way. */
	tty_term_run_overrides(term);

	if (!tty_term_has_code(term, tty_term_code_number("clear"))) {
		xasprintf(cause, "terminal does not support clear");
		goto error;
	}
	if (!tty_term_has_code(term, tty_term_code_number("cup"))) {
		xasprintf(cause, "terminal does not support cup");
		goto error;
	}

	n = tty_term_code_number("XT");
	s = tty_term_string(term, tty_term_code_number("clear"));
	if ((tty_term_has_code(term, n) && tty_term_flag_value(term, n)) ||
	    strncmp(s, "\033[", 2) == 0)
		term->flags |= TERM_VT100LIKE;

	if (log_get_level() != 0) {
		for (i = 0; i < tty_term_ncodes(); i++) {
			copy = xstrdup(tty_term_describe_code(term, (int)i));
			log_debug("%s%s", name, copy);
			free(copy);
		}
	}
	return term;

error:
	tty_term_destroy(term);
	return NULL;
}

void
tty_term_destroy(struct tty_term *term)
{
	u_int i;

	log_debug("removing term %s", term->name);
	for (i = 0; i < tty_term_ncodes(); i++) {
		if (term->codes[i].type == TTYCODE_STRING)
			free(term->codes[i].value.string);
	}
	free(term->codes);
	LIST_REMOVE(term, entry);
	free(term->name);
	free(term);
}

int
tty_term_has_code(struct tty_term *term, int code)
{
	if (code < 0 || code >= (int)tty_term_ncodes())
		return 0;
	return term->codes[code].type != TTYCODE_NONE;
}

int
tty_term_has_name(struct tty_term *term, const char *name)
{
	return tty_term_has_code(term, tty_term_code_number(name));
}

const char *
tty_term_string(struct tty_term *term, int code)
{
	if (!tty_term_has_code(term, code))
		return "";
	if (term->codes[code].type != TTYCODE_STRING)
		fatalx("not a string: %d", code);
	return term->codes[code].value.string;
}

int
tty_term_number(struct tty_term *term, int code)
{
	if (!tty_term_has_code(term, code))
		return 0;
	if (term->codes[code].type != TTYCODE_NUMBER)
		fatalx("not a number: %d", code);
	return term->codes[code].value.number;
}

int
tty_term_flag_value(struct tty_term *term, int code)
{
	if (!tty_term_has_code(term, code))
		return 0;
	if (term->codes[code].type != TTYCODE_FLAG)
		fatalx("not a flag: %d", code);
	return term->codes[code].value.flag;
}

int
tty_term_flags(struct tty_term *term)
{
	return term->flags;
}

const char *
tty_term_acs(struct tty_term *term, u_char c)
{
	return term->acs[c][0] != '\0' ? term->acs[c] : NULL;
}

static const char *
tty_term_expand(struct tty_term *term, int code, int nparams, int strmask, long a, long b,
    long c)
{
	const char *s = tty_term_string(term, code), *x;

	if (!tty_term_capability_valid(s, nparams, strmask)) {
		log_debug("could not expand %s", tty_term_codes[code].name);
		return "";
	}
	x = tiparm(s, a, b, c);
	if (x == NULL) {
		log_debug("could not expand %s", tty_term_codes[code].name);
		return "";
	}
	return x;
}

const char *
tty_term_expand_i(struct tty_term *term, int code, int a)
{
	return tty_term_expand(term, code, 1, 0, a, 0, 0);
}

const char *
tty_term_expand_ii(struct tty_term *term, int code, int a, int b)
{
	return tty_term_expand(term, code, 2, 0, a, b, 0);
}

const char *
tty_term_expand_iii(struct tty_term *term, int code, int a, int b, int c)
{
	return tty_term_expand(term, code, 3, 0, a, b, c);
}

const char *
tty_term_expand_s(struct tty_term *term, int code, const char *a)
{
	return tty_term_expand(term, code, 1, 1, (long)a, 0, 0);
}

const char *
tty_term_expand_ss(struct tty_term *term, int code, const char *a, const char *b)
{
	return tty_term_expand(term, code, 2, 3, (long)a, (long)b, 0);
}

const char *
tty_term_describe_code(struct tty_term *term, int code)
{
	static char s[256];
	char out[128];

	switch (term->codes[code].type) {
	case TTYCODE_NONE:
		xsnprintf(s, sizeof s, "%4u: %s: [missing]", code, tty_term_codes[code].name);
		break;
	case TTYCODE_STRING:
		strnvis(out, sizeof out, term->codes[code].value.string,
		    VIS_OCTAL | VIS_CSTYLE | VIS_TAB | VIS_NL);
		xsnprintf(s, sizeof s, "%4u: %s: (string) %s", code, tty_term_codes[code].name, out);
		break;
	case TTYCODE_NUMBER:
		xsnprintf(s, sizeof s, "%4u: %s: (number) %d", code, tty_term_codes[code].name,
		    term->codes[code].value.number);
		break;
	case TTYCODE_FLAG:
		xsnprintf(s, sizeof s, "%4u: %s: (flag) %s", code, tty_term_codes[code].name,
		    term->codes[code].value.flag ? "true" : "false");
		break;
	}
	return s;
}

/* The features applied to the description so far, and the description flags they added. */
int
tty_term_applied_features(struct tty_term *term)
{
	return term->features;
}

void
tty_term_set_applied_features(struct tty_term *term, int features)
{
	term->features = features;
}

void
tty_term_add_flags(struct tty_term *term, int flags)
{
	term->flags |= flags;
}
