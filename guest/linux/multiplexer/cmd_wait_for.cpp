// wait-for: named channels to wait on and signal, named locks, and waits for server events.
#include <map>
#include <string>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/hooks.h"
#include "guest/linux/multiplexer/server.h"

struct wait_channel {
	std::string name;
	int locked = 0;
	int woken = 0;
	TAILQ_HEAD(, wait_item) waiters;
	TAILQ_HEAD(, wait_item) lockers;
};

struct wait_item {
	struct cmdq_item *item;
	TAILQ_ENTRY(wait_item) entry;
};

struct wait_event {
	struct cmdq_item *item;
	struct event_listener *listener;
	std::string name;
	std::string format;
	int has_format;
	int verbose;
	TAILQ_ENTRY(wait_event) entry;
};

static std::map<std::string, struct wait_channel *> *wait_channels;
static TAILQ_HEAD(, wait_event) wait_events = TAILQ_HEAD_INITIALIZER(wait_events);

static std::map<std::string, struct wait_channel *> &
wait_channel_map(void)
{
	if (wait_channels == NULL)
		wait_channels = new std::map<std::string, struct wait_channel *>;
	return *wait_channels;
}

static struct wait_channel *
cmd_wait_for_find(const char *name)
{
	auto found = wait_channel_map().find(name);
	return found != wait_channel_map().end() ? found->second : NULL;
}

static struct wait_channel *
cmd_wait_for_add(const char *name)
{
	struct wait_channel *wc = cmd_wait_for_find(name);

	if (wc != NULL)
		return wc;
	wc = new wait_channel;
	wc->name = name;
	TAILQ_INIT(&wc->waiters);
	TAILQ_INIT(&wc->lockers);
	wait_channel_map()[name] = wc;
	log_debug("add wait channel %s", name);
	return wc;
}

static void
cmd_wait_for_remove(struct wait_channel *wc)
{
	if (wc->locked || !TAILQ_EMPTY(&wc->waiters) || !wc->woken)
		return;
	log_debug("remove wait channel %s", wc->name.c_str());
	wait_channel_map().erase(wc->name);
	delete wc;
}

/* A channel that nothing holds or waits on any more goes. */
static void
cmd_wait_for_remove_idle(struct wait_channel *wc)
{
	if (wc->locked || wc->woken || !TAILQ_EMPTY(&wc->waiters) || !TAILQ_EMPTY(&wc->lockers))
		return;
	log_debug("remove empty wait channel %s", wc->name.c_str());
	wait_channel_map().erase(wc->name);
	delete wc;
}

static const char *
cmd_wait_for_client_name(struct cmdq_item *item)
{
	struct client *c = cmdq_get_client(item);

	return c != NULL && c->name != NULL ? c->name : "";
}

static void
cmd_wait_for_release(struct wait_item *wi)
{
	cmdq_continue(wi->item);
	delete wi;
}

static void
cmd_wait_for_event_free(struct wait_event *we)
{
	TAILQ_REMOVE(&wait_events, we, entry);
	events_remove_listener(we->listener);
	cmdq_continue(we->item);
	delete we;
}

static void
cmd_wait_for_event(const char *, struct event_payload *payload, void *data)
{
	struct wait_event *we = (struct wait_event *)data;
	struct event_payload_item *pi;
	struct format_tree *ft;
	char *value;
	int ok = 1;

	if (we->verbose) {
		for (pi = event_payload_first(payload); pi != NULL; pi = event_payload_next(pi)) {
			const char *name = event_payload_item_name(pi);
			if (*name == '_')
				continue;
			value = event_payload_value_to_string(pi);
			cmdq_print(we->item, "%s=%s", name, value);
			free(value);
		}
	}
	if (we->has_format) {
		ft = format_create(cmdq_get_client(we->item), we->item, FORMAT_NONE, 0);
		event_payload_to_format(payload, ft, NULL);
		value = format_expand(ft, we->format.c_str());
		ok = format_true(value);
		free(value);
		format_free(ft);
	}
	if (ok)
		cmd_wait_for_event_free(we);
}

static enum cmd_retval
cmd_wait_for_events(struct cmdq_item *item, struct args *args, const char *name)
{
	struct wait_event *we, *we1;
	const char *waiter;

	if (!hooks_name_is_hook(name)) {
		cmdq_error(item, "invalid event: %s", name);
		return CMD_RETURN_ERROR;
	}
	if (args_has(args, 'l')) {
		TAILQ_FOREACH(we, &wait_events, entry) {
			if (we->name == name)
				cmdq_print(item, "%s", cmd_wait_for_client_name(we->item));
		}
		return CMD_RETURN_NORMAL;
	}
	if ((waiter = args_get(args, 'w')) != NULL) {
		TAILQ_FOREACH_SAFE(we, &wait_events, entry, we1) {
			if (we->name == name &&
			    strcmp(cmd_wait_for_client_name(we->item), waiter) == 0) {
				cmd_wait_for_event_free(we);
				return CMD_RETURN_NORMAL;
			}
		}
		cmdq_error(item, "waiter %s not found", waiter);
		return CMD_RETURN_ERROR;
	}
	if (cmdq_get_client(item) == NULL) {
		cmdq_error(item, "not able to wait");
		return CMD_RETURN_ERROR;
	}
	we = new wait_event;
	we->item = item;
	we->name = name;
	we->has_format = args_has(args, 'F');
	if (we->has_format)
		we->format = args_get(args, 'F');
	we->verbose = args_has(args, 'v');
	we->listener = events_add_listener(name, cmd_wait_for_event, we);
	TAILQ_INSERT_TAIL(&wait_events, we, entry);
	return CMD_RETURN_WAIT;
}

/* Lets the first item of that client in the list go on; 1 when there was one. */
static int
cmd_wait_for_release_client(struct wait_channel *wc, int lockers, const char *waiter)
{
	struct wait_item *wi;

	wi = lockers ? TAILQ_FIRST(&wc->lockers) : TAILQ_FIRST(&wc->waiters);
	for (; wi != NULL; wi = TAILQ_NEXT(wi, entry)) {
		if (strcmp(cmd_wait_for_client_name(wi->item), waiter) != 0)
			continue;
		if (lockers)
			TAILQ_REMOVE(&wc->lockers, wi, entry);
		else
			TAILQ_REMOVE(&wc->waiters, wi, entry);
		cmd_wait_for_release(wi);
		cmd_wait_for_remove_idle(wc);
		return 1;
	}
	return 0;
}

/* -w: lets one waiter (or, failing that, one locker) of that client go on. */
static enum cmd_retval
cmd_wait_for_waiter(struct wait_channel *wc, const char *waiter)
{
	if (wc != NULL && !cmd_wait_for_release_client(wc, 0, waiter))
		cmd_wait_for_release_client(wc, 1, waiter);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_wait_for_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	const char *name = args_string(args, 0);
	struct wait_channel *wc;
	struct wait_item *wi;

	if (args_has(args, 'E'))
		return cmd_wait_for_events(item, args, name);

	if (args_has(args, 'l')) {
		if ((wc = cmd_wait_for_find(name)) != NULL) {
			TAILQ_FOREACH(wi, &wc->waiters, entry)
				cmdq_print(item, "%s", cmd_wait_for_client_name(wi->item));
			TAILQ_FOREACH(wi, &wc->lockers, entry)
				cmdq_print(item, "%s", cmd_wait_for_client_name(wi->item));
		}
		return CMD_RETURN_NORMAL;
	}
	if (args_has(args, 'w'))
		return cmd_wait_for_waiter(cmd_wait_for_find(name), args_get(args, 'w'));

	if (args_has(args, 'S')) {
		wc = cmd_wait_for_add(name);
		if (TAILQ_EMPTY(&wc->waiters) && !wc->woken) {
			log_debug("signal wait channel %s, no waiters", name);
			wc->woken = 1;
			return CMD_RETURN_NORMAL;
		}
		log_debug("signal wait channel %s, with waiters", name);
		while ((wi = TAILQ_FIRST(&wc->waiters)) != NULL) {
			TAILQ_REMOVE(&wc->waiters, wi, entry);
			cmd_wait_for_release(wi);
		}
		cmd_wait_for_remove(wc);
		return CMD_RETURN_NORMAL;
	}

	if (args_has(args, 'L')) {
		if (cmdq_get_client(item) == NULL) {
			cmdq_error(item, "not able to lock");
			return CMD_RETURN_ERROR;
		}
		wc = cmd_wait_for_add(name);
		if (!wc->locked) {
			wc->locked = 1;
			return CMD_RETURN_NORMAL;
		}
		wi = new wait_item;
		wi->item = item;
		TAILQ_INSERT_TAIL(&wc->lockers, wi, entry);
		return CMD_RETURN_WAIT;
	}

	if (args_has(args, 'U')) {
		wc = cmd_wait_for_find(name);
		if (wc == NULL || !wc->locked) {
			cmdq_error(item, "channel %s not locked", name);
			return CMD_RETURN_ERROR;
		}
		if ((wi = TAILQ_FIRST(&wc->lockers)) != NULL) {
			TAILQ_REMOVE(&wc->lockers, wi, entry);
			cmd_wait_for_release(wi);
		} else {
			wc->locked = 0;
			cmd_wait_for_remove(wc);
		}
		return CMD_RETURN_NORMAL;
	}

	if (cmdq_get_client(item) == NULL) {
		cmdq_error(item, "not able to wait");
		return CMD_RETURN_ERROR;
	}
	wc = cmd_wait_for_add(name);
	if (wc->woken) {
		log_debug("wait channel %s already woken (%p)", name, item);
		if (!wc->locked && TAILQ_EMPTY(&wc->waiters)) {
			log_debug("remove wait channel %s", name);
			wait_channel_map().erase(wc->name);
			delete wc;
		}
		return CMD_RETURN_NORMAL;
	}
	log_debug("wait channel %s not woken (%p)", name, item);
	wi = new wait_item;
	wi->item = item;
	TAILQ_INSERT_TAIL(&wc->waiters, wi, entry);
	return CMD_RETURN_WAIT;
}

void
cmd_wait_for_flush_client(struct client *c)
{
	struct wait_event *we, *we1;
	struct wait_item *wi, *wi1;

	TAILQ_FOREACH_SAFE(we, &wait_events, entry, we1) {
		if (cmdq_get_client(we->item) == c)
			cmd_wait_for_event_free(we);
	}
	if (wait_channels == NULL)
		return;
	for (auto it = wait_channels->begin(); it != wait_channels->end();) {
		struct wait_channel *wc = (it++)->second;
		TAILQ_FOREACH_SAFE(wi, &wc->waiters, entry, wi1) {
			if (cmdq_get_client(wi->item) == c) {
				TAILQ_REMOVE(&wc->waiters, wi, entry);
				cmd_wait_for_release(wi);
			}
		}
		TAILQ_FOREACH_SAFE(wi, &wc->lockers, entry, wi1) {
			if (cmdq_get_client(wi->item) == c) {
				TAILQ_REMOVE(&wc->lockers, wi, entry);
				cmd_wait_for_release(wi);
			}
		}
		cmd_wait_for_remove_idle(wc);
	}
}

void
cmd_wait_for_flush(void)
{
	struct wait_event *we, *we1;
	struct wait_item *wi;

	TAILQ_FOREACH_SAFE(we, &wait_events, entry, we1)
		cmd_wait_for_event_free(we);
	if (wait_channels == NULL)
		return;
	for (auto it = wait_channels->begin(); it != wait_channels->end();) {
		struct wait_channel *wc = (it++)->second;
		while ((wi = TAILQ_FIRST(&wc->waiters)) != NULL) {
			TAILQ_REMOVE(&wc->waiters, wi, entry);
			cmd_wait_for_release(wi);
		}
		wc->woken = 1;
		while ((wi = TAILQ_FIRST(&wc->lockers)) != NULL) {
			TAILQ_REMOVE(&wc->lockers, wi, entry);
			cmd_wait_for_release(wi);
		}
		wc->locked = 0;
		cmd_wait_for_remove(wc);
	}
}

const struct cmd_exec_entry cmd_wait_for_exec_table[] = {
	{ "wait-for", cmd_wait_for_exec },
	{ NULL, NULL },
};
