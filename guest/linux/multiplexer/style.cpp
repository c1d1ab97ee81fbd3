// Attribute names and styles: the look of a cell plus the drawing directives of formats.
#include <ctype.h>
#include <strings.h>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/options.h"

static const struct style style_default = { { { { ' ' }, 0, 1, 1 }, 0, 0, 8, 8, 8, 0 }, 0, 0,
	8, STYLE_ALIGN_DEFAULT, STYLE_LIST_OFF, STYLE_RANGE_NONE, 0, "", -1, 0, -1,
	STYLE_DEFAULT_BASE, 0 };

/* Style links live in one table shared by every style, made on the first "link=". */
static struct hyperlink_table *style_hyperlinks;

static const struct {
	const char *name;
	int bit;
} attributes_names[] = {
	{ "acs", GRID_ATTR_CHARSET },
	{ "bright", GRID_ATTR_BRIGHT },
	{ "bold", GRID_ATTR_BRIGHT },
	{ "dim", GRID_ATTR_DIM },
	{ "underscore", GRID_ATTR_UNDERSCORE },
	{ "blink", GRID_ATTR_BLINK },
	{ "reverse", GRID_ATTR_REVERSE },
	{ "hidden", GRID_ATTR_HIDDEN },
	{ "italics", GRID_ATTR_ITALICS },
	{ "strikethrough", GRID_ATTR_STRIKETHROUGH },
	{ "double-underscore", GRID_ATTR_UNDERSCORE_2 },
	{ "curly-underscore", GRID_ATTR_UNDERSCORE_3 },
	{ "dotted-underscore", GRID_ATTR_UNDERSCORE_4 },
	{ "dashed-underscore", GRID_ATTR_UNDERSCORE_5 },
	{ "overline", GRID_ATTR_OVERLINE },
};

const char *
attributes_tostring(int attr)
{
	static char buf[512];
	size_t len;

	if (attr == 0)
		return "none";

	len = xsnprintf(buf, sizeof buf, "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s",
	    (attr & GRID_ATTR_CHARSET) ? "acs," : "", (attr & GRID_ATTR_BRIGHT) ? "bright," : "",
	    (attr & GRID_ATTR_DIM) ? "dim," : "",
	    (attr & GRID_ATTR_UNDERSCORE) ? "underscore," : "",
	    (attr & GRID_ATTR_BLINK) ? "blink," : "", (attr & GRID_ATTR_REVERSE) ? "reverse," : "",
	    (attr & GRID_ATTR_HIDDEN) ? "hidden," : "", (attr & GRID_ATTR_ITALICS) ? "italics," : "",
	    (attr & GRID_ATTR_STRIKETHROUGH) ? "strikethrough," : "",
	    (attr & GRID_ATTR_UNDERSCORE_2) ? "double-underscore," : "",
	    (attr & GRID_ATTR_UNDERSCORE_3) ? "curly-underscore," : "",
	    (attr & GRID_ATTR_UNDERSCORE_4) ? "dotted-underscore," : "",
	    (attr & GRID_ATTR_UNDERSCORE_5) ? "dashed-underscore," : "",
	    (attr & GRID_ATTR_OVERLINE) ? "overline," : "",
	    (attr & GRID_ATTR_NOATTR) ? "noattr," : "");
	if (len > 0)
		buf[len - 1] = '\0';

	return buf;
}

int
attributes_fromstring(const char *str)
{
	static const char delimiters[] = " ,|";
	int attr;
	size_t end;
	u_int i;

	if (*str == '\0' || strcspn(str, delimiters) == 0)
		return -1;
	if (strchr(delimiters, str[strlen(str) - 1]) != NULL)
		return -1;

	if (strcasecmp(str, "default") == 0 || strcasecmp(str, "none") == 0)
		return 0;

	attr = 0;
	do {
		end = strcspn(str, delimiters);
		for (i = 0; i < nitems(attributes_names); i++) {
			if (end != strlen(attributes_names[i].name))
				continue;
			if (strncasecmp(str, attributes_names[i].name, end) == 0) {
				attr |= attributes_names[i].bit;
				break;
			}
		}
		if (i == nitems(attributes_names))
			return -1;
		str += end + strspn(str + end, delimiters);
	} while (*str != '\0');

	return attr;
}

static int
style_parse_range(struct style *sy, const char *tmp)
{
	const char *errstr, *found;
	size_t end;
	u_int n;

	if (strcasecmp(tmp, "left") == 0) {
		sy->range_type = STYLE_RANGE_LEFT;
		sy->range_argument = 0;
		*sy->range_string = '\0';
		return 0;
	}
	if (strcasecmp(tmp, "right") == 0) {
		sy->range_type = STYLE_RANGE_RIGHT;
		sy->range_argument = 0;
		*sy->range_string = '\0';
		return 0;
	}

	found = strchr(tmp, '|');
	if (found == NULL) {
		if (strcasecmp(tmp, "control") == 0 || strcasecmp(tmp, "pane") == 0 ||
		    strcasecmp(tmp, "window") == 0 || strcasecmp(tmp, "session") == 0 ||
		    strcasecmp(tmp, "user") == 0)
			return -1;
		return 0; /* unknown types without a bar are passed over */
	}
	end = (size_t)(found - tmp);
	found++;
	if (*found == '\0')
		return -1;

	if (end == 7 && strncasecmp(tmp, "control", 7) == 0) {
		n = (u_int)strtonum(found, 0, 9, &errstr);
		if (errstr != NULL)
			return -1;
		sy->range_type = STYLE_RANGE_CONTROL;
		sy->range_argument = n;
		*sy->range_string = '\0';
	} else if (end == 4 && strncasecmp(tmp, "pane", 4) == 0) {
		if (*found != '%')
			return -1;
		n = (u_int)strtonum(found + 1, 0, UINT_MAX, &errstr);
		if (errstr != NULL)
			return -1;
		sy->range_type = STYLE_RANGE_PANE;
		sy->range_argument = n;
		*sy->range_string = '\0';
	} else if (end == 6 && strncasecmp(tmp, "window", 6) == 0) {
		n = (u_int)strtonum(found, 0, UINT_MAX, &errstr);
		if (errstr != NULL)
			return -1;
		sy->range_type = STYLE_RANGE_WINDOW;
		sy->range_argument = n;
		*sy->range_string = '\0';
	} else if (end == 7 && strncasecmp(tmp, "session", 7) == 0) {
		if (*found != '$')
			return -1;
		n = (u_int)strtonum(found + 1, 0, UINT_MAX, &errstr);
		if (errstr != NULL)
			return -1;
		sy->range_type = STYLE_RANGE_SESSION;
		sy->range_argument = n;
		*sy->range_string = '\0';
	} else if (end == 4 && strncasecmp(tmp, "user", 4) == 0) {
		sy->range_type = STYLE_RANGE_USER;
		sy->range_argument = 0;
		strlcpy(sy->range_string, found, sizeof sy->range_string);
	} else if (end == 4 && strncasecmp(tmp, "left", 4) == 0)
		return -1;
	else if (end == 5 && strncasecmp(tmp, "right", 5) == 0)
		return -1;
	/* any other type with a bar is passed over */
	return 0;
}

int
style_parse(struct style *sy, const struct grid_cell *base, const char *in)
{
	struct style saved;
	const char delimiters[] = " ,\n", *errstr;
	char tmp[256], *found;
	int value;
	size_t end;
	u_int n;

	if (*in == '\0')
		return 0;
	style_copy(&saved, sy);

	log_debug("%s: %s", __func__, in);
	do {
		while (*in != '\0' && strchr(delimiters, *in) != NULL)
			in++;
		if (*in == '\0')
			break;

		end = strcspn(in, delimiters);
		if (end > (sizeof tmp) - 1)
			goto error;
		memcpy(tmp, in, end);
		tmp[end] = '\0';

		log_debug("%s: %s", __func__, tmp);
		if (strcasecmp(tmp, "default") == 0) {
			sy->gc.fg = base->fg;
			sy->gc.bg = base->bg;
			sy->gc.us = base->us;
			sy->gc.attr = base->attr;
			sy->gc.flags = base->flags;
			sy->link = 0;
		} else if (strcasecmp(tmp, "ignore") == 0)
			sy->ignore = 1;
		else if (strcasecmp(tmp, "noignore") == 0)
			sy->ignore = 0;
		else if (strcasecmp(tmp, "push-default") == 0)
			sy->default_type = STYLE_DEFAULT_PUSH;
		else if (strcasecmp(tmp, "pop-default") == 0)
			sy->default_type = STYLE_DEFAULT_POP;
		else if (strcasecmp(tmp, "set-default") == 0)
			sy->default_type = STYLE_DEFAULT_SET;
		else if (strcasecmp(tmp, "nolist") == 0)
			sy->list = STYLE_LIST_OFF;
		else if (strncasecmp(tmp, "list=", 5) == 0) {
			if (strcasecmp(tmp + 5, "on") == 0)
				sy->list = STYLE_LIST_ON;
			else if (strcasecmp(tmp + 5, "focus") == 0)
				sy->list = STYLE_LIST_FOCUS;
			else if (strcasecmp(tmp + 5, "left-marker") == 0)
				sy->list = STYLE_LIST_LEFT_MARKER;
			else if (strcasecmp(tmp + 5, "right-marker") == 0)
				sy->list = STYLE_LIST_RIGHT_MARKER;
			else
				goto error;
		} else if (strcasecmp(tmp, "norange") == 0) {
			sy->range_type = style_default.range_type;
			sy->range_argument = style_default.range_argument;
			strlcpy(sy->range_string, style_default.range_string,
			    sizeof sy->range_string);
		} else if (end > 6 && strncasecmp(tmp, "range=", 6) == 0) {
			if (style_parse_range(sy, tmp + 6) != 0)
				goto error;
		} else if (strcasecmp(tmp, "noalign") == 0)
			sy->align = style_default.align;
		else if (end > 6 && strncasecmp(tmp, "align=", 6) == 0) {
			if (strcasecmp(tmp + 6, "left") == 0)
				sy->align = STYLE_ALIGN_LEFT;
			else if (strcasecmp(tmp + 6, "centre") == 0)
				sy->align = STYLE_ALIGN_CENTRE;
			else if (strcasecmp(tmp + 6, "right") == 0)
				sy->align = STYLE_ALIGN_RIGHT;
			else if (strcasecmp(tmp + 6, "absolute-centre") == 0)
				sy->align = STYLE_ALIGN_ABSOLUTE_CENTRE;
			else
				goto error;
		} else if (end > 5 && strncasecmp(tmp, "fill=", 5) == 0) {
			if ((value = colour_fromstring(tmp + 5)) == -1)
				goto error;
			sy->fill = value;
		} else if (end > 4 && strncasecmp(tmp, "dim=", 4) == 0) {
			found = strchr(tmp + 4, '%');
			if (found != NULL) {
				if (found[1] != '\0')
					goto error;
				*found = '\0';
			}
			n = (u_int)strtonum(tmp + 4, 0, 100, &errstr);
			if (errstr != NULL)
				goto error;
			sy->dim = n;
		} else if (end > 3 && strncasecmp(tmp + 1, "g=", 2) == 0 &&
		    (tmp[0] == 'f' || tmp[0] == 'F' || tmp[0] == 'b' || tmp[0] == 'B')) {
			if ((value = colour_fromstring(tmp + 3)) == -1)
				goto error;
			if (*in == 'f' || *in == 'F') {
				if (value != 8)
					sy->gc.fg = value;
				else
					sy->gc.fg = base->fg;
			} else if (*in == 'b' || *in == 'B') {
				if (value != 8)
					sy->gc.bg = value;
				else
					sy->gc.bg = base->bg;
			} else
				goto error;
		} else if (end > 3 && strncasecmp(tmp, "us=", 3) == 0) {
			if ((value = colour_fromstring(tmp + 3)) == -1)
				goto error;
			if (value != 8)
				sy->gc.us = value;
			else
				sy->gc.us = base->us;
		} else if (strcasecmp(tmp, "none") == 0)
			sy->gc.attr = 0;
		else if (strcasecmp(tmp, "noattr") == 0)
			sy->gc.attr |= GRID_ATTR_NOATTR;
		else if (strcasecmp(tmp, "nolink") == 0)
			sy->link = 0;
		else if (end > 2 && strncasecmp(tmp, "no", 2) == 0) {
			if ((value = attributes_fromstring(tmp + 2)) == -1)
				goto error;
			sy->gc.attr &= ~value;
		} else if (end > 6 && strncasecmp(tmp, "width=", 6) == 0) {
			found = strchr(tmp + 6, '%');
			if (found != NULL) {
				if (found[1] != '\0')
					goto error;
				*found = '\0';
				n = (u_int)strtonum(tmp + 6, 0, 100, &errstr);
				if (errstr != NULL)
					goto error;
				sy->width = (int)n;
				sy->width_percentage = 1;
			} else {
				n = (u_int)strtonum(tmp + 6, 0, INT_MAX, &errstr);
				if (errstr != NULL)
					goto error;
				sy->width = (int)n;
				sy->width_percentage = 0;
			}
		} else if (end > 4 && strncasecmp(tmp, "pad=", 4) == 0) {
			n = (u_int)strtonum(tmp + 4, 0, INT_MAX, &errstr);
			if (errstr != NULL)
				goto error;
			sy->pad = (int)n;
		} else if (strncasecmp(tmp, "link=", 5) == 0) {
			if (tmp[5] == '\0')
				sy->link = 0;
			else {
				if (style_hyperlinks == NULL)
					style_hyperlinks = hyperlink_table_create();
				sy->link = hyperlink_table_add(style_hyperlinks, tmp + 5, tmp + 5);
			}
		} else {
			if ((value = attributes_fromstring(tmp)) == -1)
				goto error;
			sy->gc.attr |= value;
		}

		in += end + strspn(in + end, delimiters);
	} while (*in != '\0');

	return 0;

error:
	style_copy(sy, &saved);
	return -1;
}

int
style_parse_colour(struct style *sy, const struct grid_cell *base, const char *in)
{
	int c;

	style_set(sy, base);
	if (*in == '\0') {
		sy->gc.fg = -1;
		return 0;
	}
	if ((c = colour_fromstring(in)) == -1)
		return -1;
	if (c == 8)
		sy->gc.fg = base->fg;
	else
		sy->gc.fg = c;
	return 0;
}

const char *
style_link_uri(struct style *sy)
{
	const char *uri;

	if (sy->link == 0 || style_hyperlinks == NULL)
		return NULL;
	if (!hyperlink_table_find(style_hyperlinks, sy->link, &uri, NULL, NULL))
		return NULL;
	return uri;
}

const char *
style_tostring(struct style *sy)
{
	struct grid_cell *gc = &sy->gc;
	int off = 0;
	const char *comma = "", *tmp = "";
	static char s[2048];
	char b[21];
	const char *uri;

	*s = '\0';

	if (sy->list != STYLE_LIST_OFF) {
		if (sy->list == STYLE_LIST_ON)
			tmp = "on";
		else if (sy->list == STYLE_LIST_FOCUS)
			tmp = "focus";
		else if (sy->list == STYLE_LIST_LEFT_MARKER)
			tmp = "left-marker";
		else if (sy->list == STYLE_LIST_RIGHT_MARKER)
			tmp = "right-marker";
		off += xsnprintf(s + off, sizeof s - off, "%slist=%s", comma, tmp);
		comma = ",";
	}
	if (sy->range_type != STYLE_RANGE_NONE) {
		if (sy->range_type == STYLE_RANGE_LEFT)
			tmp = "left";
		else if (sy->range_type == STYLE_RANGE_RIGHT)
			tmp = "right";
		else if (sy->range_type == STYLE_RANGE_PANE) {
			snprintf(b, sizeof b, "pane|%%%u", sy->range_argument);
			tmp = b;
		} else if (sy->range_type == STYLE_RANGE_WINDOW) {
			snprintf(b, sizeof b, "window|%u", sy->range_argument);
			tmp = b;
		} else if (sy->range_type == STYLE_RANGE_SESSION) {
			snprintf(b, sizeof b, "session|$%u", sy->range_argument);
			tmp = b;
		} else if (sy->range_type == STYLE_RANGE_USER) {
			snprintf(b, sizeof b, "user|%s", sy->range_string);
			tmp = b;
		} else if (sy->range_type == STYLE_RANGE_CONTROL) {
			snprintf(b, sizeof b, "control|%u", sy->range_argument);
			tmp = b;
		}
		off += xsnprintf(s + off, sizeof s - off, "%srange=%s", comma, tmp);
		comma = ",";
	}
	if (sy->align != STYLE_ALIGN_DEFAULT) {
		if (sy->align == STYLE_ALIGN_LEFT)
			tmp = "left";
		else if (sy->align == STYLE_ALIGN_CENTRE)
			tmp = "centre";
		else if (sy->align == STYLE_ALIGN_RIGHT)
			tmp = "right";
		else if (sy->align == STYLE_ALIGN_ABSOLUTE_CENTRE)
			tmp = "absolute-centre";
		off += xsnprintf(s + off, sizeof s - off, "%salign=%s", comma, tmp);
		comma = ",";
	}
	if (sy->default_type != STYLE_DEFAULT_BASE) {
		if (sy->default_type == STYLE_DEFAULT_PUSH)
			tmp = "push-default";
		else if (sy->default_type == STYLE_DEFAULT_POP)
			tmp = "pop-default";
		else if (sy->default_type == STYLE_DEFAULT_SET)
			tmp = "set-default";
		off += xsnprintf(s + off, sizeof s - off, "%s%s", comma, tmp);
		comma = ",";
	}
	if (sy->fill != 8) {
		off += xsnprintf(s + off, sizeof s - off, "%sfill=%s", comma,
		    colour_tostring(sy->fill));
		comma = ",";
	}
	if (sy->dim != 0) {
		off += xsnprintf(s + off, sizeof s - off, "%sdim=%u%%", comma, sy->dim);
		comma = ",";
	}
	if (gc->fg != 8) {
		off += xsnprintf(s + off, sizeof s - off, "%sfg=%s", comma, colour_tostring(gc->fg));
		comma = ",";
	}
	if (gc->bg != 8) {
		off += xsnprintf(s + off, sizeof s - off, "%sbg=%s", comma, colour_tostring(gc->bg));
		comma = ",";
	}
	if (gc->us != 8) {
		off += xsnprintf(s + off, sizeof s - off, "%sus=%s", comma, colour_tostring(gc->us));
		comma = ",";
	}
	if (gc->attr != 0) {
		off += xsnprintf(s + off, sizeof s - off, "%s%s", comma,
		    attributes_tostring(gc->attr));
		comma = ",";
	}
	if (sy->width >= 0) {
		if (sy->width_percentage)
			off += xsnprintf(s + off, sizeof s - off, "%swidth=%u%%", comma,
			    (u_int)sy->width);
		else
			off += xsnprintf(s + off, sizeof s - off, "%swidth=%u", comma,
			    (u_int)sy->width);
		comma = ",";
	}
	if (sy->pad >= 0) {
		off += xsnprintf(s + off, sizeof s - off, "%spad=%u", comma, (u_int)sy->pad);
		comma = ",";
	}
	if ((uri = style_link_uri(sy)) != NULL) {
		off += snprintf(s + off, sizeof s - off, "%slink=%s", comma, uri);
		comma = ",";
	}

	if (*s == '\0')
		return "default";
	return s;
}

void
style_add(struct grid_cell *gc, struct options *oo, const char *name, struct format_tree *ft)
{
	struct style *sy;

	sy = options_string_to_style(oo, name, ft);
	if (sy == NULL)
		sy = (struct style *)&style_default;
	if (sy->gc.fg != 8)
		gc->fg = sy->gc.fg;
	if (sy->gc.bg != 8)
		gc->bg = sy->gc.bg;
	if (sy->gc.us != 8)
		gc->us = sy->gc.us;
	gc->attr |= sy->gc.attr;
}

void
style_apply(struct grid_cell *gc, struct options *oo, const char *name, struct format_tree *ft)
{
	memcpy(gc, &grid_default_cell, sizeof *gc);
	style_add(gc, oo, name, ft);
}

void
style_set(struct style *sy, const struct grid_cell *gc)
{
	memcpy(sy, &style_default, sizeof *sy);
	memcpy(&sy->gc, gc, sizeof sy->gc);
}

void
style_copy(struct style *dst, struct style *src)
{
	memcpy(dst, src, sizeof *dst);
}

void
style_set_scrollbar_style_from_option(struct style *sb_style, struct options *oo)
{
	const struct options_table_entry *oe;
	struct style *sy;
	char *expanded;

	style_set(sb_style, &grid_default_cell);
	oe = options_table_find("pane-scrollbars-style");
	if (oe == NULL)
		fatalx("missing pane-scrollbars-style");
	expanded = format_expand(NULL, oe->default_str);
	if (style_parse(sb_style, &grid_default_cell, expanded) != 0)
		fatalx("bad pane-scrollbars-style default");
	free(expanded);

	sy = options_string_to_style(oo, "pane-scrollbars-style", NULL);
	if (sy != NULL)
		style_copy(sb_style, sy);
	else {
		expanded = format_expand(NULL, oe->default_str);
		style_parse(sb_style, &grid_default_cell, expanded);
		free(expanded);
	}
	if (sb_style->width < 1)
		sb_style->width = 1;
	if (sb_style->pad < 0)
		sb_style->pad = 0;
	utf8_set_byte(&sb_style->gc.data, ' ');
}

void
style_ranges_init(struct style_ranges *srs)
{
	TAILQ_INIT(srs);
}

void
style_ranges_free(struct style_ranges *srs)
{
	struct style_range *sr, *sr1;

	TAILQ_FOREACH_SAFE(sr, srs, entry, sr1) {
		TAILQ_REMOVE(srs, sr, entry);
		free(sr);
	}
}

struct style_range *
style_ranges_get_range(struct style_ranges *srs, u_int x)
{
	struct style_range *sr;

	if (srs == NULL)
		return NULL;
	TAILQ_FOREACH(sr, srs, entry) {
		if (x >= sr->start && x < sr->end)
			return sr;
	}
	return NULL;
}
