// Sort orders: their names, cycling through them, and sorted arrays of sessions, winlinks
// and panes.
#include <strings.h>

#include "guest/linux/multiplexer/sort.h"
#include "guest/linux/multiplexer/window.h"

static const struct {
	const char *name;
	enum sort_order order;
} sort_names[] = {
	{ "activity", SORT_ACTIVITY }, { "creation", SORT_CREATION }, { "index", SORT_INDEX },
	{ "key", SORT_INDEX }, { "modifier", SORT_MODIFIER }, { "name", SORT_NAME },
	{ "title", SORT_NAME }, { "order", SORT_ORDER }, { "size", SORT_SIZE }, { "z", SORT_Z },
};

static const char *sort_printed[] = { "activity", "creation", "index", "modifier", "name",
	"order", "size", "z" };

enum sort_order
sort_order_from_string(const char *s)
{
	if (s == NULL)
		return SORT_END;
	for (size_t i = 0; i < nitems(sort_names); i++) {
		if (strcasecmp(s, sort_names[i].name) == 0)
			return sort_names[i].order;
	}
	return SORT_END;
}

const char *
sort_order_to_string(int order)
{
	if (order < 0 || order >= SORT_END)
		return NULL;
	return sort_printed[order];
}

void
sort_next_order(struct sort_setting *ss)
{
	const int *l = ss->order_list;
	u_int i;

	if (l == NULL)
		return;
	if (l[0] == SORT_END) {
		ss->order = SORT_END;
		return;
	}
	for (i = 0; l[i] != SORT_END; i++) {
		if (l[i] == ss->order) {
			ss->order = (l[i + 1] == SORT_END) ? l[0] : l[i + 1];
			return;
		}
	}
	ss->order = l[0];
}

static int
sort_timeval(const struct timeval *a, const struct timeval *b)
{
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	if (a->tv_usec != b->tv_usec)
		return a->tv_usec < b->tv_usec ? -1 : 1;
	return 0;
}

static int
sort_number(unsigned long long a, unsigned long long b)
{
	return (a < b) ? -1 : (a > b);
}

static struct sort_setting *sort_current;

static int
sort_session_cmp(const void *a0, const void *b0)
{
	struct session *a = *(struct session *const *)a0, *b = *(struct session *const *)b0;
	int result = 0;

	switch (sort_current->order) {
	case SORT_ACTIVITY:
		result = -sort_timeval(&a->activity_time, &b->activity_time);
		break;
	case SORT_CREATION:
		result = sort_timeval(&a->creation_time, &b->creation_time);
		break;
	case SORT_INDEX:
		result = sort_number(a->id, b->id);
		break;
	default:
		break;
	}
	if (result == 0)
		result = strcmp(a->name, b->name);
	return sort_current->reversed ? -result : result;
}

static int
sort_winlink_cmp(const void *a0, const void *b0)
{
	struct winlink *a = *(struct winlink *const *)a0, *b = *(struct winlink *const *)b0;
	struct window *wa = a->window, *wb = b->window;
	int result = 0;

	switch (sort_current->order) {
	case SORT_ACTIVITY:
		result = -sort_timeval(&wa->activity_time, &wb->activity_time);
		break;
	case SORT_CREATION:
		result = sort_timeval(&wa->creation_time, &wb->creation_time);
		break;
	case SORT_INDEX:
		result = (a->idx < b->idx) ? -1 : (a->idx > b->idx);
		break;
	case SORT_SIZE:
		result = sort_number((unsigned long long)wa->sx * wa->sy,
		    (unsigned long long)wb->sx * wb->sy);
		break;
	default:
		break;
	}
	if (result == 0)
		result = strcmp(wa->name, wb->name);
	return sort_current->reversed ? -result : result;
}

static const char *
sort_pane_title(struct window_pane *wp)
{
	return wp->base.title != NULL ? wp->base.title : "";
}

static int
sort_pane_cmp(const void *a0, const void *b0)
{
	struct window_pane *a = *(struct window_pane *const *)a0;
	struct window_pane *b = *(struct window_pane *const *)b0;
	u_int ia = 0, ib = 0;
	int result = 0;

	switch (sort_current->order) {
	case SORT_ACTIVITY:
		result = sort_number(a->active_point, b->active_point);
		break;
	case SORT_CREATION:
		result = sort_number(a->id, b->id);
		break;
	case SORT_INDEX:
		window_pane_index(a, &ia);
		window_pane_index(b, &ib);
		result = sort_number(ia, ib);
		break;
	case SORT_SIZE:
		result = sort_number((unsigned long long)a->sx * a->sy,
		    (unsigned long long)b->sx * b->sy);
		break;
	case SORT_Z:
		window_pane_z_index(a, &ia);
		window_pane_z_index(b, &ib);
		result = sort_number(ia, ib);
		break;
	default:
		break;
	}
	if (result == 0)
		result = strcmp(sort_pane_title(a), sort_pane_title(b));
	return sort_current->reversed ? -result : result;
}

/* One growing array per builder, reused by its next call. */
struct sort_array {
	void **items;
	u_int n;
	u_int size;
};

static void
sort_array_add(struct sort_array *sa, void *item)
{
	if (sa->n == sa->size) {
		sa->size += 100;
		sa->items = (void **)xreallocarray(sa->items, sa->size, sizeof *sa->items);
	}
	sa->items[sa->n++] = item;
}

static void
sort_array_finish(struct sort_array *sa, struct sort_setting *ss,
    int (*cmp)(const void *, const void *))
{
	u_int i;
	void *tmp;

	if (sa->n < 2 || ss == NULL)
		return;
	if (ss->order == SORT_END)
		return;
	if (ss->order == SORT_ORDER) {
		if (ss->reversed) {
			for (i = 0; i < sa->n / 2; i++) {
				tmp = sa->items[i];
				sa->items[i] = sa->items[sa->n - 1 - i];
				sa->items[sa->n - 1 - i] = tmp;
			}
		}
		return;
	}
	sort_current = ss;
	qsort(sa->items, sa->n, sizeof *sa->items, cmp);
	sort_current = NULL;
}

struct session **
sort_get_sessions(u_int *n, struct sort_setting *ss)
{
	static struct sort_array sa;
	struct session *s;

	sa.n = 0;
	RB_FOREACH(s, sessions, &sessions)
		sort_array_add(&sa, s);
	sort_array_finish(&sa, ss, sort_session_cmp);
	*n = sa.n;
	return (struct session **)sa.items;
}

struct winlink **
sort_get_all_winlinks(u_int *n, struct sort_setting *ss)
{
	static struct sort_array sa;
	struct session *s;
	struct winlink *wl;

	sa.n = 0;
	RB_FOREACH(s, sessions, &sessions) {
		RB_FOREACH(wl, winlinks, &s->windows)
			sort_array_add(&sa, wl);
	}
	sort_array_finish(&sa, ss, sort_winlink_cmp);
	*n = sa.n;
	return (struct winlink **)sa.items;
}

struct winlink **
sort_get_winlinks(struct session *s, u_int *n, struct sort_setting *ss)
{
	static struct sort_array sa;
	struct winlink *wl;

	sa.n = 0;
	RB_FOREACH(wl, winlinks, &s->windows)
		sort_array_add(&sa, wl);
	sort_array_finish(&sa, ss, sort_winlink_cmp);
	*n = sa.n;
	return (struct winlink **)sa.items;
}

struct window_pane **
sort_get_panes(struct window *w, u_int *n, struct sort_setting *ss)
{
	static struct sort_array sa;
	struct window_pane *wp;

	sa.n = 0;
	TAILQ_FOREACH(wp, &w->panes, entry)
		sort_array_add(&sa, wp);
	sort_array_finish(&sa, ss, sort_pane_cmp);
	*n = sa.n;
	return (struct window_pane **)sa.items;
}

int
sort_winlinks_differ(struct sort_setting *ss, struct winlink *a, struct winlink *b)
{
	struct sort_setting copy;

	if (ss->order == SORT_INDEX)
		return 0;
	copy = *ss;
	copy.reversed = 0;
	sort_current = &copy;
	int result = sort_winlink_cmp(&a, &b);
	sort_current = NULL;
	return result != 0;
}
