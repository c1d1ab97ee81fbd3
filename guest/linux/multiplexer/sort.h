// Sort orders shared by the listing commands, format loops and session cycling.
#ifndef VUZI_SORT_H
#define VUZI_SORT_H

#include "guest/linux/multiplexer/vuzi.h"

enum sort_order {
	SORT_ACTIVITY,
	SORT_CREATION,
	SORT_INDEX,
	SORT_MODIFIER,
	SORT_NAME,
	SORT_ORDER,
	SORT_SIZE,
	SORT_Z,
	SORT_END
};

struct sort_setting {
	int order;
	int reversed;
	const int *order_list;
};

struct session;
struct winlink;
struct window_pane;

enum sort_order sort_order_from_string(const char *);
const char *sort_order_to_string(int);
void sort_next_order(struct sort_setting *);
struct session **sort_get_sessions(u_int *, struct sort_setting *);
struct winlink **sort_get_all_winlinks(u_int *, struct sort_setting *);
struct winlink **sort_get_winlinks(struct session *, u_int *, struct sort_setting *);
struct window_pane **sort_get_panes(struct window *, u_int *, struct sort_setting *);
int sort_winlinks_differ(struct sort_setting *, struct winlink *, struct winlink *);

#endif
