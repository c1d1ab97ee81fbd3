// A pane and its window with the fields the terminal core uses (see window.h).
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/vuzi_main.h"
#include "guest/linux/multiplexer/window.h"

static u_int window_next_id;
static u_int window_pane_next_id;

static void
window_pane_sync_timeout(int, short, void *arg)
{
	struct window_pane *wp = (struct window_pane *)arg;

	log_debug("%s: %%%u sync timer expired", "screen_write_sync_callback", wp->id);
	evtimer_del(&wp->sync_timer);
	if (wp->base.mode & MODE_SYNC) {
		wp->base.mode &= ~MODE_SYNC;
		screen_write_flush_dirty(wp);
	}
}

struct window_pane *
window_pane_standin_create(u_int sx, u_int sy, u_int hlimit)
{
	struct window_pane *wp;
	struct window *w;

	w = (struct window *)xcalloc(1, sizeof *w);
	w->id = window_next_id++;
	w->name = xstrdup("");
	w->options = options_create(global_w_options);

	wp = (struct window_pane *)xcalloc(1, sizeof *wp);
	wp->id = window_pane_next_id++;
	wp->window = w;
	wp->options = options_create(w->options);
	screen_init(&wp->base, sx, sy, hlimit);
	wp->screen = &wp->base;
	wp->command_status = -1;
	colour_palette_init(&wp->palette);
	evtimer_set(&wp->sync_timer, window_pane_sync_timeout, wp);
	wp->ictx = input_init(wp, NULL, &wp->palette, NULL);
	return wp;
}

void
window_pane_standin_free(struct window_pane *wp)
{
	evtimer_del(&wp->sync_timer);
	input_free(wp->ictx);
	screen_write_free_dirty(wp);
	screen_free(&wp->base);
	colour_palette_free(&wp->palette);
	options_free(wp->options);
	options_free(wp->window->options);
	free(wp->window->name);
	free(wp->window);
	free(wp);
}

void
window_set_name(struct window *w, const char *name)
{
	free(w->name);
	w->name = name_clean(name, 1);
	if (w->name == NULL)
		w->name = xstrdup("");
}

/* References are counted; the records themselves belong to their owner in this stand-in. */
void
window_add_ref(struct window *w, const char *from)
{
	w->references++;
	log_debug("%s: @%u %s, now %d", __func__, w->id, from, w->references);
}

void
window_remove_ref(struct window *w, const char *from)
{
	w->references--;
	log_debug("%s: @%u %s, now %d", __func__, w->id, from, w->references);
}

void
window_pane_add_ref(struct window_pane *wp, const char *from)
{
	wp->references++;
	log_debug("%s: %%%u %s, now %d", __func__, wp->id, from, wp->references);
}

void
window_pane_remove_ref(struct window_pane *wp, const char *from)
{
	wp->references--;
	log_debug("%s: %%%u %s, now %d", __func__, wp->id, from, wp->references);
}
