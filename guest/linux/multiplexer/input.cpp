// The pane input parser: a table-driven state machine over everything a program in a pane
// writes, turning text and control sequences into screen writer operations and replies.
#include <ctype.h>
#include <time.h>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/paste.h"
#include "guest/linux/multiplexer/window.h"
#include "guest/linux/multiplexer/vuzi.h"

struct input_transition;
struct input_state {
	const char *name;
	void (*enter)(struct input_parser *);
	void (*exit)(struct input_parser *);
	const struct input_transition *transitions;
	u_int index; /* row of the state in the byte lookup table */
};

struct input_transition {
	int first;
	int last;
	int (*handler)(struct input_parser *);
	const struct input_state *state;
};

enum input_param_type { INPUT_MISSING, INPUT_NUMBER, INPUT_STRING };
struct input_param {
	enum input_param_type type;
	union {
		int num;
		char *str;
	};
};

enum input_end_type { INPUT_END_ST, INPUT_END_BEL };

struct input_cell {
	struct grid_cell cell;
	int set;
	int g0set; /* 1 if ACS */
	int g1set; /* 1 if ACS */
};

struct input_parser {
	struct window_pane *wp;
	struct bufferevent *event;
	struct screen_writer ctx;
	struct colour_palette *palette;
	struct client *c;

	struct input_cell cell;
	struct input_cell old_cell;
	u_int old_cx;
	u_int old_cy;
	int old_mode;

	u_char interm_buf[4];
	size_t interm_len;

	u_char param_buf[64];
	size_t param_len;

#define INPUT_BUF_START 32
	u_char *input_buf;
	size_t input_len;
	size_t input_space;
	enum input_end_type input_end;

	struct input_param param_list[24];
	u_int param_list_len;

	struct utf8_record utf8data;
	int utf8started;

	int ch;
	struct utf8_record last;

	int flags;
#define INPUT_DISCARD 0x1
#define INPUT_LAST 0x2

	const struct input_state *state;
	const struct input_transition *last_transition;

	struct event timer;
	struct evbuffer *since_ground;

	input_reply_observer reply_observer;
};

static size_t input_buffer_size = 1048576;

static void input_set_state(struct input_parser *, const struct input_transition *);
static void input_reset_cell(struct input_parser *);
static void input_report_current_theme(struct input_parser *);
static void input_osc_4(struct input_parser *, const char *);
static void input_osc_8(struct input_parser *, const char *);
static void input_osc_9(struct input_parser *, const char *);
static void input_osc_10(struct input_parser *, const char *);
static void input_osc_11(struct input_parser *, const char *);
static void input_osc_12(struct input_parser *, const char *);
static void input_osc_52_parse(struct input_parser *, const char *);
static void input_osc_104(struct input_parser *, const char *);
static void input_osc_110(struct input_parser *, const char *);
static void input_osc_111(struct input_parser *, const char *);
static void input_osc_133(struct input_parser *, const char *);

/* Transition entry/exit handlers. */
static void input_clear_buffers(struct input_parser *);
static void input_enter_ground(struct input_parser *);
static void input_enter_dcs(struct input_parser *);
static void input_enter_osc(struct input_parser *);
static void input_exit_osc(struct input_parser *);
static void input_enter_apc(struct input_parser *);
static void input_exit_apc(struct input_parser *);
static void input_enter_rename(struct input_parser *);
static void input_exit_rename(struct input_parser *);

/* Input state handlers. */
static int input_print_ascii(struct input_parser *);
static void input_print_run(struct input_parser *, const u_char *, size_t);
static int input_collect_intermediate(struct input_parser *);
static int input_collect_parameter(struct input_parser *);
static int input_append_string(struct input_parser *);
static int input_c0_dispatch(struct input_parser *);
static int input_esc_dispatch(struct input_parser *);
static int input_csi_dispatch(struct input_parser *);
static void input_csi_dispatch_rm(struct input_parser *);
static void input_csi_dispatch_rm_private(struct input_parser *);
static void input_csi_dispatch_sm(struct input_parser *);
static void input_csi_dispatch_sm_private(struct input_parser *);
static void input_csi_dispatch_sm_graphics(struct input_parser *);
static void input_csi_dispatch_winops(struct input_parser *);
static void input_csi_dispatch_sgr_256(struct input_parser *, int, u_int *);
static void input_csi_dispatch_sgr_rgb(struct input_parser *, int, u_int *);
static void input_csi_dispatch_sgr(struct input_parser *);
static int input_dcs_dispatch(struct input_parser *);
static int input_top_bit_set(struct input_parser *);
static int input_end_bel(struct input_parser *);

/* Command table comparison function. */
static int input_table_compare(const void *, const void *);

/* Command table entry. */
struct input_table_entry {
	int ch;
	const char *interm;
	int type;
};

/* Escape commands. */
enum input_esc_type {
	INPUT_ESC_DECALN,
	INPUT_ESC_DECKPAM,
	INPUT_ESC_DECKPNM,
	INPUT_ESC_DECRC,
	INPUT_ESC_DECSC,
	INPUT_ESC_HTS,
	INPUT_ESC_IND,
	INPUT_ESC_NEL,
	INPUT_ESC_RI,
	INPUT_ESC_RIS,
	INPUT_ESC_SCSG0_OFF,
	INPUT_ESC_SCSG0_ON,
	INPUT_ESC_SCSG1_OFF,
	INPUT_ESC_SCSG1_ON,
	INPUT_ESC_ST
};

/* Escape command table, sorted by final byte then intermediates. */
static const struct input_table_entry input_esc_table[] = {
	{ '0', "(", INPUT_ESC_SCSG0_ON },
	{ '0', ")", INPUT_ESC_SCSG1_ON },
	{ '7', "", INPUT_ESC_DECSC },
	{ '8', "", INPUT_ESC_DECRC },
	{ '8', "#", INPUT_ESC_DECALN },
	{ '=', "", INPUT_ESC_DECKPAM },
	{ '>', "", INPUT_ESC_DECKPNM },
	{ 'B', "(", INPUT_ESC_SCSG0_OFF },
	{ 'B', ")", INPUT_ESC_SCSG1_OFF },
	{ 'D', "", INPUT_ESC_IND },
	{ 'E', "", INPUT_ESC_NEL },
	{ 'H', "", INPUT_ESC_HTS },
	{ 'M', "", INPUT_ESC_RI },
	{ '\\', "", INPUT_ESC_ST },
	{ 'c', "", INPUT_ESC_RIS },
};

/* Control (CSI) commands. */
enum input_csi_type {
	INPUT_CSI_CBT,
	INPUT_CSI_CNL,
	INPUT_CSI_CPL,
	INPUT_CSI_CUB,
	INPUT_CSI_CUD,
	INPUT_CSI_CUF,
	INPUT_CSI_CUP,
	INPUT_CSI_CUU,
	INPUT_CSI_DA,
	INPUT_CSI_DA_TWO,
	INPUT_CSI_DCH,
	INPUT_CSI_DECSCUSR,
	INPUT_CSI_DECSTBM,
	INPUT_CSI_DL,
	INPUT_CSI_DSR,
	INPUT_CSI_DSR_PRIVATE,
	INPUT_CSI_ECH,
	INPUT_CSI_ED,
	INPUT_CSI_EL,
	INPUT_CSI_HPA,
	INPUT_CSI_ICH,
	INPUT_CSI_IL,
	INPUT_CSI_MODOFF,
	INPUT_CSI_MODSET,
	INPUT_CSI_QUERY_PRIVATE,
	INPUT_CSI_QUERY_MODE,
	INPUT_CSI_RCP,
	INPUT_CSI_REP,
	INPUT_CSI_RM,
	INPUT_CSI_RM_PRIVATE,
	INPUT_CSI_SCP,
	INPUT_CSI_SD,
	INPUT_CSI_SGR,
	INPUT_CSI_SM,
	INPUT_CSI_SM_GRAPHICS,
	INPUT_CSI_SM_PRIVATE,
	INPUT_CSI_SU,
	INPUT_CSI_TBC,
	INPUT_CSI_VPA,
	INPUT_CSI_WINOPS,
	INPUT_CSI_XDA
};

/* Control (CSI) command table, sorted by final byte then intermediates. */
static const struct input_table_entry input_csi_table[] = {
	{ '@', "", INPUT_CSI_ICH },
	{ 'A', "", INPUT_CSI_CUU },
	{ 'B', "", INPUT_CSI_CUD },
	{ 'C', "", INPUT_CSI_CUF },
	{ 'D', "", INPUT_CSI_CUB },
	{ 'E', "", INPUT_CSI_CNL },
	{ 'F', "", INPUT_CSI_CPL },
	{ 'G', "", INPUT_CSI_HPA },
	{ 'H', "", INPUT_CSI_CUP },
	{ 'J', "", INPUT_CSI_ED },
	{ 'K', "", INPUT_CSI_EL },
	{ 'L', "", INPUT_CSI_IL },
	{ 'M', "", INPUT_CSI_DL },
	{ 'P', "", INPUT_CSI_DCH },
	{ 'S', "", INPUT_CSI_SU },
	{ 'S', "?", INPUT_CSI_SM_GRAPHICS },
	{ 'T', "", INPUT_CSI_SD },
	{ 'X', "", INPUT_CSI_ECH },
	{ 'Z', "", INPUT_CSI_CBT },
	{ '`', "", INPUT_CSI_HPA },
	{ 'b', "", INPUT_CSI_REP },
	{ 'c', "", INPUT_CSI_DA },
	{ 'c', ">", INPUT_CSI_DA_TWO },
	{ 'd', "", INPUT_CSI_VPA },
	{ 'f', "", INPUT_CSI_CUP },
	{ 'g', "", INPUT_CSI_TBC },
	{ 'h', "", INPUT_CSI_SM },
	{ 'h', "?", INPUT_CSI_SM_PRIVATE },
	{ 'l', "", INPUT_CSI_RM },
	{ 'l', "?", INPUT_CSI_RM_PRIVATE },
	{ 'm', "", INPUT_CSI_SGR },
	{ 'm', ">", INPUT_CSI_MODSET },
	{ 'n', "", INPUT_CSI_DSR },
	{ 'n', ">", INPUT_CSI_MODOFF },
	{ 'n', "?", INPUT_CSI_DSR_PRIVATE },
	{ 'p', "$", INPUT_CSI_QUERY_MODE },
	{ 'p', "?$", INPUT_CSI_QUERY_PRIVATE },
	{ 'q', " ", INPUT_CSI_DECSCUSR },
	{ 'q', ">", INPUT_CSI_XDA },
	{ 'r', "", INPUT_CSI_DECSTBM },
	{ 's', "", INPUT_CSI_SCP },
	{ 't', "", INPUT_CSI_WINOPS },
	{ 'u', "", INPUT_CSI_RCP },
};

/* Input transition. */
#define INPUT_STATE_ANYWHERE                                                                \
	{ 0x18, 0x18, input_c0_dispatch, &input_state_ground },                             \
	    { 0x1a, 0x1a, input_c0_dispatch, &input_state_ground },                         \
	    { 0x1b, 0x1b, NULL, &input_state_esc_enter }

extern const struct input_state input_state_ground;
extern const struct input_state input_state_esc_enter;
extern const struct input_state input_state_esc_intermediate;
extern const struct input_state input_state_csi_enter;
extern const struct input_state input_state_csi_parameter;
extern const struct input_state input_state_csi_intermediate;
extern const struct input_state input_state_csi_ignore;
extern const struct input_state input_state_dcs_enter;
extern const struct input_state input_state_dcs_parameter;
extern const struct input_state input_state_dcs_intermediate;
extern const struct input_state input_state_dcs_handler;
extern const struct input_state input_state_dcs_escape;
extern const struct input_state input_state_dcs_ignore;
extern const struct input_state input_state_osc_string;
extern const struct input_state input_state_apc_string;
extern const struct input_state input_state_rename_string;
extern const struct input_state input_state_consume_st;

/* ground state table */
static const struct input_transition input_state_ground_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, input_c0_dispatch, NULL },
	{ 0x19, 0x19, input_c0_dispatch, NULL },
	{ 0x1c, 0x1f, input_c0_dispatch, NULL },
	{ 0x20, 0x7e, input_print_ascii, NULL },
	{ 0x7f, 0x7f, NULL, NULL },
	{ 0x80, 0xff, input_top_bit_set, NULL },

	{ -1, -1, NULL, NULL }
};

/* esc_enter state table */
static const struct input_transition input_state_esc_enter_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, input_c0_dispatch, NULL },
	{ 0x19, 0x19, input_c0_dispatch, NULL },
	{ 0x1c, 0x1f, input_c0_dispatch, NULL },
	{ 0x20, 0x2f, input_collect_intermediate, &input_state_esc_intermediate },
	{ 0x30, 0x4f, input_esc_dispatch, &input_state_ground },
	{ 0x50, 0x50, NULL, &input_state_dcs_enter },
	{ 0x51, 0x57, input_esc_dispatch, &input_state_ground },
	{ 0x58, 0x58, NULL, &input_state_consume_st },
	{ 0x59, 0x59, input_esc_dispatch, &input_state_ground },
	{ 0x5a, 0x5a, input_esc_dispatch, &input_state_ground },
	{ 0x5b, 0x5b, NULL, &input_state_csi_enter },
	{ 0x5c, 0x5c, input_esc_dispatch, &input_state_ground },
	{ 0x5d, 0x5d, NULL, &input_state_osc_string },
	{ 0x5e, 0x5e, NULL, &input_state_consume_st },
	{ 0x5f, 0x5f, NULL, &input_state_apc_string },
	{ 0x60, 0x6a, input_esc_dispatch, &input_state_ground },
	{ 0x6b, 0x6b, NULL, &input_state_rename_string },
	{ 0x6c, 0x7e, input_esc_dispatch, &input_state_ground },
	{ 0x7f, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* esc_intermediate state table */
static const struct input_transition input_state_esc_intermediate_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, input_c0_dispatch, NULL },
	{ 0x19, 0x19, input_c0_dispatch, NULL },
	{ 0x1c, 0x1f, input_c0_dispatch, NULL },
	{ 0x20, 0x2f, input_collect_intermediate, NULL },
	{ 0x30, 0x7e, input_esc_dispatch, &input_state_ground },
	{ 0x7f, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* csi_enter state table */
static const struct input_transition input_state_csi_enter_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, input_c0_dispatch, NULL },
	{ 0x19, 0x19, input_c0_dispatch, NULL },
	{ 0x1c, 0x1f, input_c0_dispatch, NULL },
	{ 0x20, 0x2f, input_collect_intermediate, &input_state_csi_intermediate },
	{ 0x30, 0x39, input_collect_parameter, &input_state_csi_parameter },
	{ 0x3a, 0x3a, input_collect_parameter, &input_state_csi_parameter },
	{ 0x3b, 0x3b, input_collect_parameter, &input_state_csi_parameter },
	{ 0x3c, 0x3f, input_collect_intermediate, &input_state_csi_parameter },
	{ 0x40, 0x7e, input_csi_dispatch, &input_state_ground },
	{ 0x7f, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* csi_parameter state table */
static const struct input_transition input_state_csi_parameter_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, input_c0_dispatch, NULL },
	{ 0x19, 0x19, input_c0_dispatch, NULL },
	{ 0x1c, 0x1f, input_c0_dispatch, NULL },
	{ 0x20, 0x2f, input_collect_intermediate, &input_state_csi_intermediate },
	{ 0x30, 0x39, input_collect_parameter, NULL },
	{ 0x3a, 0x3a, input_collect_parameter, NULL },
	{ 0x3b, 0x3b, input_collect_parameter, NULL },
	{ 0x3c, 0x3f, NULL, &input_state_csi_ignore },
	{ 0x40, 0x7e, input_csi_dispatch, &input_state_ground },
	{ 0x7f, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* csi_intermediate state table */
static const struct input_transition input_state_csi_intermediate_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, input_c0_dispatch, NULL },
	{ 0x19, 0x19, input_c0_dispatch, NULL },
	{ 0x1c, 0x1f, input_c0_dispatch, NULL },
	{ 0x20, 0x2f, input_collect_intermediate, NULL },
	{ 0x30, 0x3f, NULL, &input_state_csi_ignore },
	{ 0x40, 0x7e, input_csi_dispatch, &input_state_ground },
	{ 0x7f, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* csi_ignore state table */
static const struct input_transition input_state_csi_ignore_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, input_c0_dispatch, NULL },
	{ 0x19, 0x19, input_c0_dispatch, NULL },
	{ 0x1c, 0x1f, input_c0_dispatch, NULL },
	{ 0x20, 0x3f, NULL, NULL },
	{ 0x40, 0x7e, NULL, &input_state_ground },
	{ 0x7f, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* dcs_enter state table */
static const struct input_transition input_state_dcs_enter_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, NULL, NULL },
	{ 0x19, 0x19, NULL, NULL },
	{ 0x1c, 0x1f, NULL, NULL },
	{ 0x20, 0x2f, input_collect_intermediate, &input_state_dcs_intermediate },
	{ 0x30, 0x39, input_collect_parameter, &input_state_dcs_parameter },
	{ 0x3a, 0x3a, NULL, &input_state_dcs_ignore },
	{ 0x3b, 0x3b, input_collect_parameter, &input_state_dcs_parameter },
	{ 0x3c, 0x3f, input_collect_intermediate, &input_state_dcs_parameter },
	{ 0x40, 0x7e, input_append_string, &input_state_dcs_handler },
	{ 0x7f, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* dcs_parameter state table */
static const struct input_transition input_state_dcs_parameter_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, NULL, NULL },
	{ 0x19, 0x19, NULL, NULL },
	{ 0x1c, 0x1f, NULL, NULL },
	{ 0x20, 0x2f, input_collect_intermediate, &input_state_dcs_intermediate },
	{ 0x30, 0x39, input_collect_parameter, NULL },
	{ 0x3a, 0x3a, NULL, &input_state_dcs_ignore },
	{ 0x3b, 0x3b, input_collect_parameter, NULL },
	{ 0x3c, 0x3f, NULL, &input_state_dcs_ignore },
	{ 0x40, 0x7e, input_append_string, &input_state_dcs_handler },
	{ 0x7f, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* dcs_intermediate state table */
static const struct input_transition input_state_dcs_intermediate_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, NULL, NULL },
	{ 0x19, 0x19, NULL, NULL },
	{ 0x1c, 0x1f, NULL, NULL },
	{ 0x20, 0x2f, input_collect_intermediate, NULL },
	{ 0x30, 0x3f, NULL, &input_state_dcs_ignore },
	{ 0x40, 0x7e, input_append_string, &input_state_dcs_handler },
	{ 0x7f, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* dcs_handler state table */
static const struct input_transition input_state_dcs_handler_table[] = {
	/* No INPUT_STATE_ANYWHERE: control bytes are data here. */

	{ 0x00, 0x1a, input_append_string, NULL },
	{ 0x1b, 0x1b, NULL, &input_state_dcs_escape },
	{ 0x1c, 0xff, input_append_string, NULL },

	{ -1, -1, NULL, NULL }
};

/* dcs_escape state table */
static const struct input_transition input_state_dcs_escape_table[] = {
	/* No INPUT_STATE_ANYWHERE. */

	{ 0x00, 0x5b, input_append_string, &input_state_dcs_handler },
	{ 0x5c, 0x5c, input_dcs_dispatch, &input_state_ground },
	{ 0x5d, 0xff, input_append_string, &input_state_dcs_handler },

	{ -1, -1, NULL, NULL }
};

/* dcs_ignore state table */
static const struct input_transition input_state_dcs_ignore_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, NULL, NULL },
	{ 0x19, 0x19, NULL, NULL },
	{ 0x1c, 0x1f, NULL, NULL },
	{ 0x20, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

/* osc_string state table */
static const struct input_transition input_state_osc_string_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x06, NULL, NULL },
	{ 0x07, 0x07, input_end_bel, &input_state_ground },
	{ 0x08, 0x17, NULL, NULL },
	{ 0x19, 0x19, NULL, NULL },
	{ 0x1c, 0x1f, NULL, NULL },
	{ 0x20, 0xff, input_append_string, NULL },

	{ -1, -1, NULL, NULL }
};

/* apc_string state table */
static const struct input_transition input_state_apc_string_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, NULL, NULL },
	{ 0x19, 0x19, NULL, NULL },
	{ 0x1c, 0x1f, NULL, NULL },
	{ 0x20, 0xff, input_append_string, NULL },

	{ -1, -1, NULL, NULL }
};

/* rename_string state table */
static const struct input_transition input_state_rename_string_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, NULL, NULL },
	{ 0x19, 0x19, NULL, NULL },
	{ 0x1c, 0x1f, NULL, NULL },
	{ 0x20, 0xff, input_append_string, NULL },

	{ -1, -1, NULL, NULL }
};

/* consume_st state table */
static const struct input_transition input_state_consume_st_table[] = {
	INPUT_STATE_ANYWHERE,

	{ 0x00, 0x17, NULL, NULL },
	{ 0x19, 0x19, NULL, NULL },
	{ 0x1c, 0x1f, NULL, NULL },
	{ 0x20, 0xff, NULL, NULL },

	{ -1, -1, NULL, NULL }
};

const struct input_state input_state_ground = { "ground", input_enter_ground, NULL,
	input_state_ground_table, 0 };
const struct input_state input_state_esc_enter = { "esc_enter", input_clear_buffers, NULL,
	input_state_esc_enter_table, 1 };
const struct input_state input_state_esc_intermediate = { "esc_intermediate", NULL, NULL,
	input_state_esc_intermediate_table, 2 };
const struct input_state input_state_csi_enter = { "csi_enter", input_clear_buffers, NULL,
	input_state_csi_enter_table, 3 };
const struct input_state input_state_csi_parameter = { "csi_parameter", NULL, NULL,
	input_state_csi_parameter_table, 4 };
const struct input_state input_state_csi_intermediate = { "csi_intermediate", NULL, NULL,
	input_state_csi_intermediate_table, 5 };
const struct input_state input_state_csi_ignore = { "csi_ignore", NULL, NULL,
	input_state_csi_ignore_table, 6 };
const struct input_state input_state_dcs_enter = { "dcs_enter", input_enter_dcs, NULL,
	input_state_dcs_enter_table, 7 };
const struct input_state input_state_dcs_parameter = { "dcs_parameter", NULL, NULL,
	input_state_dcs_parameter_table, 8 };
const struct input_state input_state_dcs_intermediate = { "dcs_intermediate", NULL, NULL,
	input_state_dcs_intermediate_table, 9 };
const struct input_state input_state_dcs_handler = { "dcs_handler", NULL, NULL,
	input_state_dcs_handler_table, 10 };
const struct input_state input_state_dcs_escape = { "dcs_escape", NULL, NULL,
	input_state_dcs_escape_table, 11 };
const struct input_state input_state_dcs_ignore = { "dcs_ignore", NULL, NULL,
	input_state_dcs_ignore_table, 12 };
const struct input_state input_state_osc_string = { "osc_string", input_enter_osc,
	input_exit_osc, input_state_osc_string_table, 13 };
const struct input_state input_state_apc_string = { "apc_string", input_enter_apc,
	input_exit_apc, input_state_apc_string_table, 14 };
const struct input_state input_state_rename_string = { "rename_string", input_enter_rename,
	input_exit_rename, input_state_rename_string_table, 15 };
const struct input_state input_state_consume_st = { "consume_st", input_enter_rename, NULL,
	input_state_consume_st_table, 16 };

#define INPUT_NSTATES 17
static const struct input_state *const input_states[INPUT_NSTATES] = { &input_state_ground, &input_state_esc_enter, &input_state_esc_intermediate, &input_state_csi_enter, &input_state_csi_parameter, &input_state_csi_intermediate, &input_state_csi_ignore, &input_state_dcs_enter, &input_state_dcs_parameter, &input_state_dcs_intermediate, &input_state_dcs_handler, &input_state_dcs_escape, &input_state_dcs_ignore, &input_state_osc_string, &input_state_apc_string, &input_state_rename_string, &input_state_consume_st };
/* For every state and byte, the transition that applies: one look-up instead of a search. */
static const struct input_transition *input_lookup[INPUT_NSTATES][256];

static void
input_build_lookup(void)
{
	static int built;
	const struct input_transition *itr;

	if (built)
		return;
	built = 1;
	for (u_int i = 0; i < INPUT_NSTATES; i++) {
		if (input_states[i]->index != i)
			fatalx("input state %s out of place", input_states[i]->name);
		for (u_int ch = 0; ch < 256; ch++) {
			for (itr = input_states[i]->transitions; itr->first != -1 && itr->last != -1;
			    itr++) {
				if ((int)ch >= itr->first && (int)ch <= itr->last)
					break;
			}
			if (itr->first == -1 || itr->last == -1)
				fatalx("no transition from state");
			input_lookup[i][ch] = itr;
		}
	}
}

static int
input_table_compare(const void *key, const void *value)
{
	const struct input_parser *ictx = (const struct input_parser *)key;
	const struct input_table_entry *entry = (const struct input_table_entry *)value;

	if (ictx->ch != entry->ch)
		return ictx->ch - entry->ch;
	return strcmp((const char *)ictx->interm_buf, entry->interm);
}

static void
input_ground_timer_callback(int, short, void *arg)
{
	struct input_parser *ictx = (struct input_parser *)arg;

	log_debug("%s: %s expired", __func__, ictx->state->name);
	input_reset(ictx, 0);
}

static void
input_start_timer(struct input_parser *ictx)
{
	struct timeval tv = { 5, 0 };

	event_del(&ictx->timer);
	event_add(&ictx->timer, &tv);
}

static void
input_reset_cell(struct input_parser *ictx)
{
	memcpy(&ictx->cell.cell, &grid_default_cell, sizeof ictx->cell.cell);
	ictx->cell.set = 0;
	ictx->cell.g0set = ictx->cell.g1set = 0;

	memcpy(&ictx->old_cell, &ictx->cell, sizeof ictx->old_cell);
	ictx->old_cx = 0;
	ictx->old_cy = 0;
}

static void
input_save_cursor(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct screen *s = sctx->s;

	memcpy(&ictx->old_cell, &ictx->cell, sizeof ictx->old_cell);
	ictx->old_cx = s->cx;
	ictx->old_cy = s->cy;
	ictx->old_mode = s->mode;
}

static void
input_restore_cursor(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;

	memcpy(&ictx->cell, &ictx->old_cell, sizeof ictx->cell);
	if (ictx->old_mode & MODE_ORIGIN)
		screen_write_mode_set(sctx, MODE_ORIGIN);
	else
		screen_write_mode_clear(sctx, MODE_ORIGIN);
	screen_write_cursormove(sctx, (int)ictx->old_cx, (int)ictx->old_cy, 0);
}

struct input_parser *
input_init(struct window_pane *wp, struct bufferevent *bev, struct colour_palette *palette,
    struct client *c)
{
	struct input_parser *ictx;

	input_build_lookup();
	ictx = (struct input_parser *)xcalloc(1, sizeof *ictx);
	ictx->wp = wp;
	ictx->event = bev;
	ictx->palette = palette;
	ictx->c = c;

	ictx->input_space = INPUT_BUF_START;
	ictx->input_buf = (u_char *)xmalloc(INPUT_BUF_START);

	ictx->since_ground = evbuffer_new();
	if (ictx->since_ground == NULL)
		fatalx("out of memory");

	evtimer_set(&ictx->timer, input_ground_timer_callback, ictx);

	input_reset(ictx, 0);
	return ictx;
}

void
input_free(struct input_parser *ictx)
{
	u_int i;

	for (i = 0; i < ictx->param_list_len; i++) {
		if (ictx->param_list[i].type == INPUT_STRING)
			free(ictx->param_list[i].str);
	}

	event_del(&ictx->timer);
	screen_write_stop_sync(ictx->wp);

	free(ictx->input_buf);
	evbuffer_free(ictx->since_ground);

	free(ictx);
}

void
input_reset(struct input_parser *ictx, int clear)
{
	input_reset_cell(ictx);

	/* Clearing the screen needs a pane, whose writer is set up by the pane code. */
	(void)clear;

	input_clear_buffers(ictx);

	ictx->state = &input_state_ground;
	ictx->flags = 0;
}

struct evbuffer *
input_get_unfinished(struct input_parser *ictx)
{
	return ictx->since_ground;
}

void
input_string_timeout(struct input_parser *ictx)
{
	event_del(&ictx->timer);
	input_ground_timer_callback(-1, 0, ictx);
}

const char *
input_state_name(struct input_parser *ictx)
{
	return ictx->state->name;
}

void
input_set_reply_observer(struct input_parser *ictx, input_reply_observer cb)
{
	ictx->reply_observer = cb;
}

static void
input_set_state(struct input_parser *ictx, const struct input_transition *itr)
{
	if (ictx->state->exit != NULL)
		ictx->state->exit(ictx);
	ictx->state = itr->state;
	if (ictx->state->enter != NULL)
		ictx->state->enter(ictx);
}

static void
input_parse_bytes(struct input_parser *ictx, u_char *buf, size_t len)
{
	struct screen_writer *sctx = &ictx->ctx;
	const struct input_transition *itr;
	size_t off = 0, kept;
	/* Bytes of the unfinished sequence, added to since_ground in one go rather than singly. */
	u_char pending[256];
	size_t npending = 0;

	while (off < len) {
		/*
		 * Plain text is most of what programs write: a run of printable ASCII in the ground
		 * state goes to the screen writer whole instead of a character at a time.
		 */
		if (ictx->state == &input_state_ground && buf[off] >= 0x20 && buf[off] <= 0x7e &&
		    !ictx->utf8started &&
		    (ictx->cell.set == 0 ? ictx->cell.g0set : ictx->cell.g1set) != 1) {
			size_t end = off + 1;

			while (end < len && buf[end] >= 0x20 && buf[end] <= 0x7e)
				end++;
			if (end - off > 1) {
				input_print_run(ictx, buf + off, end - off);
				off = end;
				continue;
			}
		}
		ictx->ch = buf[off++];

		itr = input_lookup[ictx->state->index][(u_char)ictx->ch];

		/* Any handler but printing ends the run of collected characters first. */
		if (itr->handler != input_print_ascii)
			screen_write_collect_end(sctx);

		if (itr->handler != NULL && itr->handler(ictx) != 0) {
			if (ictx->state == &input_state_ground)
				npending = 0;
			continue;
		}

		if (itr->state != NULL)
			input_set_state(ictx, itr);

		/*
		 * Keep what an unfinished sequence consumed, for showing it. A program can keep a
		 * string open for seconds and write megabytes into it: keep only the start.
		 */
		if (ictx->state == &input_state_ground) {
			npending = 0; /* entering ground emptied since_ground too */
			continue;
		}
		kept = evbuffer_get_length(ictx->since_ground) + npending;
		if (kept < INPUT_UNFINISHED_MAX) {
			pending[npending++] = (u_char)ictx->ch;
			if (npending == sizeof pending) {
				evbuffer_add(ictx->since_ground, pending, npending);
				npending = 0;
			}
		}
	}
	if (npending != 0)
		evbuffer_add(ictx->since_ground, pending, npending);
}

void
input_parse_screen(struct input_parser *ictx, struct screen *s, screen_write_init_ctx_cb cb,
    void *arg, u_char *buf, size_t len)
{
	struct screen_writer *sctx = &ictx->ctx;

	if (len == 0)
		return;

	screen_write_start_callback(sctx, s, cb, arg);
	input_parse_bytes(ictx, buf, len);
	screen_write_stop(sctx);
}

void
input_parse_buffer(struct window_pane *wp, u_char *buf, size_t len)
{
	struct input_parser *ictx = wp->ictx;
	struct screen_writer *sctx = &ictx->ctx;

	if (len == 0)
		return;
	if (~wp->flags & PANE_ACTIVITYREPORTED) {
		wp->flags |= PANE_ACTIVITYREPORTED;
		events_fire_pane("pane-activity", wp);
	}
	wp->flags |= PANE_CHANGED;
	if (!TAILQ_EMPTY(&wp->modes))
		wp->flags |= PANE_UNSEENCHANGES;

	/* The program writes to its own screen, also while a mode is shown in its place. */
	screen_write_start_pane(sctx, wp, &wp->base);
	if (log_get_level() != 0)
		log_debug("%s: %%%u %s, %zu bytes: %.*s", __func__, wp->id, ictx->state->name, len,
		    (int)len, buf);
	input_parse_bytes(ictx, buf, len);
	screen_write_stop(sctx);
}

void
input_set_buffer_size(size_t buffer_size)
{
	log_debug("%s: %lu -> %lu", __func__, (u_long)input_buffer_size, (u_long)buffer_size);
	input_buffer_size = buffer_size;
}

size_t
input_get_buffer_size(void)
{
	return input_buffer_size;
}

static void
input_send_reply(struct input_parser *ictx, const char *reply)
{
	log_debug("%s: %s", __func__, reply);
	if (ictx->event != NULL)
		bufferevent_write(ictx->event, reply, strlen(reply));
	if (ictx->reply_observer != NULL)
		ictx->reply_observer(ictx, reply);
}

/* Replies wait behind queries to client terminals; with no queries they go at once. */
static void printflike(3, 4)
input_reply(struct input_parser *ictx, int, const char *fmt, ...)
{
	va_list ap;
	char *reply;

	va_start(ap, fmt);
	xvasprintf(&reply, fmt, ap);
	va_end(ap);

	input_send_reply(ictx, reply);
	free(reply);
}

static void
input_clear_buffers(struct input_parser *ictx)
{
	event_del(&ictx->timer);

	*ictx->interm_buf = '\0';
	ictx->interm_len = 0;

	*ictx->param_buf = '\0';
	ictx->param_len = 0;

	*ictx->input_buf = '\0';
	ictx->input_len = 0;

	ictx->input_end = INPUT_END_ST;

	ictx->flags &= ~INPUT_DISCARD;
}

static void
input_enter_ground(struct input_parser *ictx)
{
	event_del(&ictx->timer);
	evbuffer_drain(ictx->since_ground, evbuffer_get_length(ictx->since_ground));

	if (ictx->input_space > INPUT_BUF_START) {
		ictx->input_space = INPUT_BUF_START;
		ictx->input_buf = (u_char *)xrealloc(ictx->input_buf, INPUT_BUF_START);
	}
}

/* Writes the replacement character for a broken UTF-8 sequence. */
static void
input_write_replacement(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct grid_cell gc;

	memcpy(&gc, &ictx->cell.cell, sizeof gc);
	memcpy(gc.data.data, "\357\277\275", 3);
	gc.data.size = gc.data.have = 3;
	gc.data.width = 1;
	screen_write_collect_add(sctx, &gc);
	ictx->utf8started = 0;
}

static int
input_print_ascii(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	int set;

	if (ictx->utf8started)
		input_write_replacement(ictx);

	set = ictx->cell.set == 0 ? ictx->cell.g0set : ictx->cell.g1set;
	if (set == 1)
		ictx->cell.cell.attr |= GRID_ATTR_CHARSET;
	else
		ictx->cell.cell.attr &= ~GRID_ATTR_CHARSET;

	utf8_set_byte(&ictx->cell.cell.data, (u_char)ictx->ch);
	screen_write_collect_add(sctx, &ictx->cell.cell);

	utf8_copy_record(&ictx->last, &ictx->cell.cell.data);
	ictx->flags |= INPUT_LAST;

	ictx->cell.cell.attr &= ~GRID_ATTR_CHARSET;

	return 0;
}

/* A run of printable ASCII in the ground state with no character set shifted in. */
static void
input_print_run(struct input_parser *ictx, const u_char *text, size_t n)
{
	struct grid_cell *gc = &ictx->cell.cell;

	gc->attr &= ~GRID_ATTR_CHARSET;
	screen_write_collect_add_run(&ictx->ctx, gc, text, n);
	utf8_set_byte(&gc->data, text[n - 1]);
	utf8_copy_record(&ictx->last, &gc->data);
	ictx->flags |= INPUT_LAST;
}

static int
input_collect_intermediate(struct input_parser *ictx)
{
	if (ictx->interm_len == (sizeof ictx->interm_buf) - 1)
		ictx->flags |= INPUT_DISCARD;
	else {
		ictx->interm_buf[ictx->interm_len++] = (u_char)ictx->ch;
		ictx->interm_buf[ictx->interm_len] = '\0';
	}

	return 0;
}

static int
input_collect_parameter(struct input_parser *ictx)
{
	if (ictx->param_len == (sizeof ictx->param_buf) - 1)
		ictx->flags |= INPUT_DISCARD;
	else {
		ictx->param_buf[ictx->param_len++] = (u_char)ictx->ch;
		ictx->param_buf[ictx->param_len] = '\0';
	}

	return 0;
}

static int
input_append_string(struct input_parser *ictx)
{
	size_t available;

	available = ictx->input_space;
	while (ictx->input_len + 1 >= available) {
		available *= 2;
		if (available > input_buffer_size) {
			ictx->flags |= INPUT_DISCARD;
			return 0;
		}
	}
	if (available != ictx->input_space) {
		ictx->input_buf = (u_char *)xrealloc(ictx->input_buf, available);
		ictx->input_space = available;
	}
	ictx->input_buf[ictx->input_len++] = (u_char)ictx->ch;
	ictx->input_buf[ictx->input_len] = '\0';

	return 0;
}

static void
input_tab(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct screen *s = sctx->s;
	struct grid_cell gc, first_gc;
	u_int cx = s->cx, line = s->cy + s->grid->hsize;
	u_int width;
	int has_content = 0;

	if (cx >= screen_size_x(s) - 1)
		return;

	grid_get_cell(s->grid, s->cx, line, &first_gc);
	do {
		if (!has_content) {
			grid_get_cell(s->grid, cx, line, &gc);
			if (gc.data.size != 1 || *gc.data.data != ' ' ||
			    !grid_cells_look_equal(&gc, &first_gc))
				has_content = 1;
		}
		cx++;
		if (bit_test(s->tabs, cx))
			break;
	} while (cx < screen_size_x(s) - 1);

	width = cx - s->cx;
	if (has_content || width > 32) {
		s->cx = cx;
		return;
	}
	grid_get_cell(s->grid, s->cx, line, &gc);
	grid_set_tab(&gc, width);
	screen_write_collect_add(sctx, &gc);
}

static int
input_c0_dispatch(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct screen *s = sctx->s;

	if (ictx->utf8started)
		input_write_replacement(ictx);

	log_debug("%s: '%c'", __func__, ictx->ch);

	switch (ictx->ch) {
	case '\000': /* NUL */
		break;
	case '\007': /* BEL */
		if (ictx->wp != NULL) {
			events_fire_pane("pane-bell", ictx->wp);
			alerts_queue(ictx->wp->window, WINDOW_BELL);
		}
		break;
	case '\010': /* BS */
		screen_write_backspace(sctx);
		break;
	case '\011': /* HT */
		input_tab(ictx);
		break;
	case '\012': /* LF */
	case '\013': /* VT */
	case '\014': /* FF */
		screen_write_linefeed(sctx, 0, (u_int)ictx->cell.cell.bg);
		if (s->mode & MODE_CRLF)
			screen_write_carriagereturn(sctx);
		break;
	case '\015': /* CR */
		screen_write_carriagereturn(sctx);
		break;
	case '\016': /* SO */
		ictx->cell.set = 1;
		break;
	case '\017': /* SI */
		ictx->cell.set = 0;
		break;
	default:
		log_debug("%s: unknown '%c'", __func__, ictx->ch);
		break;
	}

	ictx->flags &= ~INPUT_LAST;
	return 0;
}

static int
input_esc_dispatch(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct screen *s = sctx->s;
	const struct input_table_entry *entry;

	if (ictx->flags & INPUT_DISCARD)
		return 0;
	log_debug("%s: '%c', %s", __func__, ictx->ch, ictx->interm_buf);

	entry = (const struct input_table_entry *)bsearch(ictx, input_esc_table,
	    nitems(input_esc_table), sizeof input_esc_table[0], input_table_compare);
	if (entry == NULL) {
		log_debug("%s: unknown '%c'", __func__, ictx->ch);
		return 0;
	}

	switch (entry->type) {
	case INPUT_ESC_RIS:
		colour_palette_clear(ictx->palette);
		input_reset_cell(ictx);
		screen_write_reset(sctx);
		screen_write_fullredraw(sctx);
		break;
	case INPUT_ESC_IND:
		screen_write_linefeed(sctx, 0, (u_int)ictx->cell.cell.bg);
		break;
	case INPUT_ESC_NEL:
		screen_write_carriagereturn(sctx);
		screen_write_linefeed(sctx, 0, (u_int)ictx->cell.cell.bg);
		break;
	case INPUT_ESC_HTS:
		if (s->cx < screen_size_x(s))
			bit_set(s->tabs, s->cx);
		break;
	case INPUT_ESC_RI:
		screen_write_reverseindex(sctx, (u_int)ictx->cell.cell.bg);
		break;
	case INPUT_ESC_DECKPAM:
		screen_write_mode_set(sctx, MODE_KKEYPAD);
		break;
	case INPUT_ESC_DECKPNM:
		screen_write_mode_clear(sctx, MODE_KKEYPAD);
		break;
	case INPUT_ESC_DECSC:
		input_save_cursor(ictx);
		break;
	case INPUT_ESC_DECRC:
		input_restore_cursor(ictx);
		break;
	case INPUT_ESC_DECALN:
		screen_write_alignmenttest(sctx);
		break;
	case INPUT_ESC_SCSG0_ON:
		ictx->cell.g0set = 1;
		break;
	case INPUT_ESC_SCSG0_OFF:
		ictx->cell.g0set = 0;
		break;
	case INPUT_ESC_SCSG1_ON:
		ictx->cell.g1set = 1;
		break;
	case INPUT_ESC_SCSG1_OFF:
		ictx->cell.g1set = 0;
		break;
	case INPUT_ESC_ST:
		/* ST terminates OSC but the state transition already did it. */
		break;
	}

	ictx->flags &= ~INPUT_LAST;
	return 0;
}

static int
input_split(struct input_parser *ictx)
{
	const char *errstr;
	char *ptr, *out;
	struct input_param *ip;
	u_int i;

	for (i = 0; i < ictx->param_list_len; i++) {
		if (ictx->param_list[i].type == INPUT_STRING)
			free(ictx->param_list[i].str);
	}
	ictx->param_list_len = 0;

	if (ictx->param_len == 0)
		return 0;
	ip = &ictx->param_list[0];

	ptr = (char *)ictx->param_buf;
	while ((out = strsep(&ptr, ";")) != NULL) {
		if (*out == '\0')
			ip->type = INPUT_MISSING;
		else {
			if (strchr(out, ':') != NULL) {
				ip->type = INPUT_STRING;
				ip->str = xstrdup(out);
			} else {
				ip->type = INPUT_NUMBER;
				ip->num = (int)strtonum(out, 0, INT_MAX, &errstr);
				if (errstr != NULL)
					return -1;
			}
		}
		ip = &ictx->param_list[++ictx->param_list_len];
		if (ictx->param_list_len == nitems(ictx->param_list))
			return -1;
	}

	for (i = 0; i < ictx->param_list_len; i++) {
		ip = &ictx->param_list[i];
		if (ip->type == INPUT_MISSING)
			log_debug("parameter %u: missing", i);
		else if (ip->type == INPUT_STRING)
			log_debug("parameter %u: string %s", i, ip->str);
		else if (ip->type == INPUT_NUMBER)
			log_debug("parameter %u: number %d", i, ip->num);
	}

	return 0;
}

static int
input_get(struct input_parser *ictx, u_int validx, int minval, int defval)
{
	struct input_param *ip;
	int retval;

	if (validx >= ictx->param_list_len)
		return defval;
	ip = &ictx->param_list[validx];
	if (ip->type == INPUT_MISSING)
		return defval;
	if (ip->type == INPUT_STRING)
		return -1;
	retval = ip->num;
	if (retval < minval)
		return minval;
	return retval;
}

/* The cursor-style option, from the global window options while there is no pane. */
static u_int
input_cursor_style_option(struct input_parser *ictx)
{
	if (ictx->wp != NULL)
		return (u_int)options_get_number(ictx->wp->options, "cursor-style");
	if (global_w_options == NULL)
		return 0;
	return (u_int)options_get_number(global_w_options, "cursor-style");
}

static void
input_fire_title_changed(struct window_pane *wp, const char *title)
{
	struct event_payload *payload = event_payload_create();

	event_payload_set_pane(payload, "pane", wp);
	event_payload_set_window(payload, "window", wp->window);
	event_payload_set_string(payload, "new_title", "%s", title);
	events_fire("pane-title-changed", payload);
}

static void
input_fire_command_event(struct window_pane *wp, const char *name)
{
	struct event_payload *payload = event_payload_create();
	time_t end;

	event_payload_set_window(payload, "window", wp->window);
	event_payload_set_pane(payload, "pane", wp);
	if (wp->command_status != -1)
		event_payload_set_int(payload, "command_status", wp->command_status);
	if (wp->command_start_time != 0)
		event_payload_set_number(payload, "command_start_time", wp->command_start_time);
	if (wp->command_end_time != 0)
		event_payload_set_number(payload, "command_end_time", wp->command_end_time);
	if (wp->command_start_time != 0) {
		end = wp->command_end_time != 0 ? wp->command_end_time : time(NULL);
		event_payload_set_uint(payload, "command_duration",
		    end > wp->command_start_time ? (u_int)(end - wp->command_start_time) : 0);
	}
	events_fire(name, payload);
}

/* Erasing a pane's whole display may also drop its history, when the pane asks for it. */
static void
input_clear_scrollback(struct input_parser *ictx)
{
	struct window_pane *wp = ictx->wp;
	struct screen *s = ictx->ctx.s;
	struct options_entry *o;

	if (wp == NULL || s->saved_grid != NULL)
		return;
	o = options_get(wp->options, "@brisel-clear-scrollback");
	if (o == NULL || !options_is_string(o))
		return;
	if (strcmp(options_get_string(wp->options, "@brisel-clear-scrollback"), "on") != 0)
		return;
	grid_clear_history(s->grid);
	screen_clear_selection(s);
	window_pane_reset_mode_all(wp);
	wp->flags |= PANE_REDRAW;
}

static int
input_csi_dispatch(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct screen *s = sctx->s;
	const struct input_table_entry *entry;
	int i, n, m, ek, set;
	u_int cx, bg = (u_int)ictx->cell.cell.bg;

	if (ictx->flags & INPUT_DISCARD)
		return 0;

	log_debug("%s: '%c' \"%s\" \"%s\"", __func__, ictx->ch, ictx->interm_buf,
	    ictx->param_buf);

	if (input_split(ictx) != 0)
		return 0;

	entry = (const struct input_table_entry *)bsearch(ictx, input_csi_table,
	    nitems(input_csi_table), sizeof input_csi_table[0], input_table_compare);
	if (entry == NULL) {
		log_debug("%s: unknown '%c'", __func__, ictx->ch);
		return 0;
	}

	switch (entry->type) {
	case INPUT_CSI_CBT:
		/* Find the previous tab point, n times. */
		cx = s->cx;
		if (cx > screen_size_x(s) - 1)
			cx = screen_size_x(s) - 1;
		n = input_get(ictx, 0, 1, 1);
		if (n == -1)
			break;
		while (cx > 0 && n-- > 0) {
			do
				cx--;
			while (cx > 0 && !bit_test(s->tabs, cx));
		}
		s->cx = cx;
		break;
	case INPUT_CSI_CUB:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_cursorleft(sctx, (u_int)n);
		break;
	case INPUT_CSI_CUD:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_cursordown(sctx, (u_int)n);
		break;
	case INPUT_CSI_CUF:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_cursorright(sctx, (u_int)n);
		break;
	case INPUT_CSI_CUP:
		n = input_get(ictx, 0, 1, 1);
		m = input_get(ictx, 1, 1, 1);
		if (n != -1 && m != -1)
			screen_write_cursormove(sctx, m - 1, n - 1, 1);
		break;
	case INPUT_CSI_MODSET:
		n = input_get(ictx, 0, 0, 0);
		if (n != 4)
			break;
		m = input_get(ictx, 1, 0, 0);

		/* Set the extended key reporting mode as the program asks, unless off. */
		ek = global_options != NULL ?
		    (int)options_get_number(global_options, "extended-keys") : 0;
		if (ek == 0)
			break;
		screen_write_mode_clear(sctx, MODE_KEYS_EXTENDED | MODE_KEYS_EXTENDED_2);
		if (m == 2)
			screen_write_mode_set(sctx, MODE_KEYS_EXTENDED_2);
		else if (m == 1 || ek == 2)
			screen_write_mode_set(sctx, MODE_KEYS_EXTENDED);
		break;
	case INPUT_CSI_MODOFF:
		n = input_get(ictx, 0, 0, 0);
		if (n != 4)
			break;

		screen_write_mode_clear(sctx, MODE_KEYS_EXTENDED | MODE_KEYS_EXTENDED_2);
		if (global_options != NULL &&
		    options_get_number(global_options, "extended-keys") == 2)
			screen_write_mode_set(sctx, MODE_KEYS_EXTENDED);
		break;
	case INPUT_CSI_WINOPS:
		input_csi_dispatch_winops(ictx);
		break;
	case INPUT_CSI_CUU:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_cursorup(sctx, (u_int)n);
		break;
	case INPUT_CSI_CNL:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1) {
			screen_write_carriagereturn(sctx);
			screen_write_cursordown(sctx, (u_int)n);
		}
		break;
	case INPUT_CSI_CPL:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1) {
			screen_write_carriagereturn(sctx);
			screen_write_cursorup(sctx, (u_int)n);
		}
		break;
	case INPUT_CSI_DA:
		switch (input_get(ictx, 0, 0, 0)) {
		case -1:
			break;
		case 0:
			input_reply(ictx, 1, "\033[?1;2c");
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
		break;
	case INPUT_CSI_DA_TWO:
		switch (input_get(ictx, 0, 0, 0)) {
		case -1:
			break;
		case 0:
			input_reply(ictx, 1, "\033[>84;0;0c");
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
		break;
	case INPUT_CSI_ECH:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_clearcharacter(sctx, (u_int)n, bg);
		break;
	case INPUT_CSI_DCH:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_deletecharacter(sctx, (u_int)n, bg);
		break;
	case INPUT_CSI_DECSTBM:
		n = input_get(ictx, 0, 1, 1);
		m = input_get(ictx, 1, 1, (int)screen_size_y(s));
		if (n != -1 && m != -1)
			screen_write_scrollregion(sctx, (u_int)(n - 1), (u_int)(m - 1));
		break;
	case INPUT_CSI_DL:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_deleteline(sctx, (u_int)n, bg);
		break;
	case INPUT_CSI_DSR_PRIVATE:
		switch (input_get(ictx, 0, 0, 0)) {
		case 996:
			input_report_current_theme(ictx);
			break;
		}
		break;
	case INPUT_CSI_DSR:
		switch (input_get(ictx, 0, 0, 0)) {
		case -1:
			break;
		case 5:
			input_reply(ictx, 1, "\033[0n");
			break;
		case 6:
			input_reply(ictx, 1, "\033[%u;%uR", s->cy + 1, s->cx + 1);
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
		break;
	case INPUT_CSI_ED:
		switch (input_get(ictx, 0, 0, 0)) {
		case -1:
			break;
		case 0:
			screen_write_clearendofscreen(sctx, bg);
			if (s->cx == 0 && s->cy == 0)
				input_clear_scrollback(ictx);
			break;
		case 1:
			screen_write_clearstartofscreen(sctx, bg);
			break;
		case 2:
			screen_write_clearscreen(sctx, bg);
			input_clear_scrollback(ictx);
			break;
		case 3:
			if (input_get(ictx, 1, 0, 0) == 0) {
				/*
				 * Linux console extension to clear history (for example before
				 * locking the screen).
				 */
				screen_write_clearhistory(sctx);
			}
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
		break;
	case INPUT_CSI_EL:
		switch (input_get(ictx, 0, 0, 0)) {
		case -1:
			break;
		case 0:
			screen_write_clearendofline(sctx, bg);
			break;
		case 1:
			screen_write_clearstartofline(sctx, bg);
			break;
		case 2:
			screen_write_clearline(sctx, bg);
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
		break;
	case INPUT_CSI_HPA:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_cursormove(sctx, n - 1, -1, 1);
		break;
	case INPUT_CSI_ICH:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_insertcharacter(sctx, (u_int)n, bg);
		break;
	case INPUT_CSI_IL:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_insertline(sctx, (u_int)n, bg);
		break;
	case INPUT_CSI_REP:
		n = input_get(ictx, 0, 1, 1);
		if (n == -1)
			break;

		m = (int)screen_size_x(s) - (int)s->cx;
		if (n > m)
			n = m;

		if (~ictx->flags & INPUT_LAST)
			break;

		set = ictx->cell.set == 0 ? ictx->cell.g0set : ictx->cell.g1set;
		if (set == 1)
			ictx->cell.cell.attr |= GRID_ATTR_CHARSET;
		else
			ictx->cell.cell.attr &= ~GRID_ATTR_CHARSET;

		utf8_copy_record(&ictx->cell.cell.data, &ictx->last);
		for (i = 0; i < n; i++)
			screen_write_collect_add(sctx, &ictx->cell.cell);
		break;
	case INPUT_CSI_RCP:
		input_restore_cursor(ictx);
		break;
	case INPUT_CSI_RM:
		input_csi_dispatch_rm(ictx);
		break;
	case INPUT_CSI_RM_PRIVATE:
		input_csi_dispatch_rm_private(ictx);
		break;
	case INPUT_CSI_SCP:
		input_save_cursor(ictx);
		break;
	case INPUT_CSI_SGR:
		input_csi_dispatch_sgr(ictx);
		break;
	case INPUT_CSI_SM:
		input_csi_dispatch_sm(ictx);
		break;
	case INPUT_CSI_SM_PRIVATE:
		input_csi_dispatch_sm_private(ictx);
		break;
	case INPUT_CSI_SM_GRAPHICS:
		input_csi_dispatch_sm_graphics(ictx);
		break;
	case INPUT_CSI_SU:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_scrollup(sctx, (u_int)n, bg);
		break;
	case INPUT_CSI_SD:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_scrolldown(sctx, (u_int)n, bg);
		break;
	case INPUT_CSI_TBC:
		switch (input_get(ictx, 0, 0, 0)) {
		case -1:
			break;
		case 0:
			if (s->cx < screen_size_x(s))
				bit_clear(s->tabs, s->cx);
			break;
		case 3:
			bit_nclear(s->tabs, 0, screen_size_x(s) - 1);
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
		break;
	case INPUT_CSI_VPA:
		n = input_get(ictx, 0, 1, 1);
		if (n != -1)
			screen_write_cursormove(sctx, -1, n - 1, 1);
		break;
	case INPUT_CSI_DECSCUSR:
		n = input_get(ictx, 0, 0, 0);
		if (n == -1)
			break;
		screen_set_cursor_style((u_int)n, &s->cstyle, &s->mode);
		if (n == 0) {
			/* Go back to the default blinking state. */
			s->mode &= ~MODE_CURSOR_BLINKING_SET;
		}
		break;
	case INPUT_CSI_XDA:
		n = input_get(ictx, 0, 0, 0);
		if (n == 0)
			input_reply(ictx, 1, "\033P>|vuzi %s\033\\", VUZI_VERSION);
		break;
	case INPUT_CSI_QUERY_MODE:
		n = input_get(ictx, 0, 0, 0);
		if (n == -1)
			break;
		if (n == 4)
			input_reply(ictx, 1, "\033[%d;%d$y", n, (s->mode & MODE_INSERT) ? 1 : 2);
		else if (n != 0)
			input_reply(ictx, 1, "\033[%d;%d$y", n, 0);
		break;
	case INPUT_CSI_QUERY_PRIVATE: {
		int v;
		n = input_get(ictx, 0, 0, 0);
		if (n == -1 || n == 0)
			break;
		switch (n) {
		case 1:
			v = (s->mode & MODE_KCURSOR) ? 1 : 2;
			break;
		case 3:
			v = 4;
			break;
		case 6:
			v = (s->mode & MODE_ORIGIN) ? 1 : 2;
			break;
		case 7:
			v = (s->mode & MODE_WRAP) ? 1 : 2;
			break;
		case 12:
			if (s->cstyle != SCREEN_CURSOR_DEFAULT ||
			    (s->mode & MODE_CURSOR_BLINKING_SET))
				v = (s->mode & MODE_CURSOR_BLINKING) ? 1 : 2;
			else {
				u_int style = input_cursor_style_option(ictx);
				v = (style == 1 || style == 3 || style == 5) ? 1 : 2;
			}
			break;
		case 25:
			v = (s->mode & MODE_CURSOR) ? 1 : 2;
			break;
		case 47:
		case 1047:
		case 1049:
			v = (s->saved_grid != NULL) ? 1 : 2;
			break;
		case 1000:
			v = (s->mode & MODE_MOUSE_STANDARD) ? 1 : 2;
			break;
		case 1002:
			v = (s->mode & MODE_MOUSE_BUTTON) ? 1 : 2;
			break;
		case 1003:
			v = (s->mode & MODE_MOUSE_ALL) ? 1 : 2;
			break;
		case 1004:
			v = (s->mode & MODE_FOCUSON) ? 1 : 2;
			break;
		case 1005:
			v = (s->mode & MODE_MOUSE_UTF8) ? 1 : 2;
			break;
		case 1006:
			v = (s->mode & MODE_MOUSE_SGR) ? 1 : 2;
			break;
		case 2004:
			v = (s->mode & MODE_BRACKETPASTE) ? 1 : 2;
			break;
		case 2026:
			v = (s->mode & MODE_SYNC) ? 1 : 2;
			break;
		case 2031:
			v = (s->mode & MODE_THEME_UPDATES) ? 1 : 2;
			break;
		default:
			v = 0;
			break;
		}
		input_reply(ictx, 1, "\033[?%d;%d$y", n, v);
		break;
	}
	}

	ictx->flags &= ~INPUT_LAST;
	return 0;
}

static void
input_csi_dispatch_rm(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	u_int i;

	for (i = 0; i < ictx->param_list_len; i++) {
		if (ictx->param_list[i].type != INPUT_NUMBER)
			continue;
		switch (input_get(ictx, i, 0, -1)) {
		case -1:
			break;
		case 4: /* IRM */
			screen_write_mode_clear(sctx, MODE_INSERT);
			break;
		case 34:
			screen_write_mode_set(sctx, MODE_CURSOR_VERY_VISIBLE);
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
	}
}

static void
input_csi_dispatch_rm_private(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct grid_cell *gc = &ictx->cell.cell;
	u_int i;

	for (i = 0; i < ictx->param_list_len; i++) {
		switch (input_get(ictx, i, 0, -1)) {
		case -1:
			break;
		case 1: /* DECCKM */
			screen_write_mode_clear(sctx, MODE_KCURSOR);
			break;
		case 3: /* DECCOLM */
			screen_write_cursormove(sctx, 0, 0, 1);
			screen_write_clearscreen(sctx, (u_int)gc->bg);
			break;
		case 6: /* DECOM */
			screen_write_mode_clear(sctx, MODE_ORIGIN);
			screen_write_cursormove(sctx, 0, 0, 1);
			break;
		case 7: /* DECAWM */
			screen_write_mode_clear(sctx, MODE_WRAP);
			break;
		case 12:
			screen_write_mode_clear(sctx, MODE_CURSOR_BLINKING);
			screen_write_mode_set(sctx, MODE_CURSOR_BLINKING_SET);
			break;
		case 25: /* TCEM */
			screen_write_mode_clear(sctx, MODE_CURSOR);
			break;
		case 1000:
		case 1001:
		case 1002:
		case 1003:
			screen_write_mode_clear(sctx, ALL_MOUSE_MODES);
			break;
		case 1004:
			screen_write_mode_clear(sctx, MODE_FOCUSON);
			break;
		case 1005:
			screen_write_mode_clear(sctx, MODE_MOUSE_UTF8);
			break;
		case 1006:
			screen_write_mode_clear(sctx, MODE_MOUSE_SGR);
			break;
		case 47:
		case 1047:
			screen_write_alternateoff(sctx, gc, 0);
			break;
		case 1049:
			screen_write_alternateoff(sctx, gc, 1);
			break;
		case 2004:
			screen_write_mode_clear(sctx, MODE_BRACKETPASTE);
			break;
		case 2026:
			screen_write_end_sync(sctx);
			break;
		case 2031:
			screen_write_mode_clear(sctx, MODE_THEME_UPDATES);
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
	}
}

static void
input_csi_dispatch_sm(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	u_int i;

	for (i = 0; i < ictx->param_list_len; i++) {
		if (ictx->param_list[i].type != INPUT_NUMBER)
			continue;
		switch (input_get(ictx, i, 0, -1)) {
		case -1:
			break;
		case 4: /* IRM */
			screen_write_mode_set(sctx, MODE_INSERT);
			break;
		case 34:
			screen_write_mode_clear(sctx, MODE_CURSOR_VERY_VISIBLE);
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
	}
}

static void
input_csi_dispatch_sm_private(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct grid_cell *gc = &ictx->cell.cell;
	u_int i;

	for (i = 0; i < ictx->param_list_len; i++) {
		switch (input_get(ictx, i, 0, -1)) {
		case -1:
			break;
		case 1: /* DECCKM */
			screen_write_mode_set(sctx, MODE_KCURSOR);
			break;
		case 3: /* DECCOLM */
			screen_write_cursormove(sctx, 0, 0, 1);
			screen_write_clearscreen(sctx, (u_int)ictx->cell.cell.bg);
			break;
		case 6: /* DECOM */
			screen_write_mode_set(sctx, MODE_ORIGIN);
			screen_write_cursormove(sctx, 0, 0, 1);
			break;
		case 7: /* DECAWM */
			screen_write_mode_set(sctx, MODE_WRAP);
			break;
		case 12:
			screen_write_mode_set(sctx, MODE_CURSOR_BLINKING);
			screen_write_mode_set(sctx, MODE_CURSOR_BLINKING_SET);
			break;
		case 25: /* TCEM */
			screen_write_mode_set(sctx, MODE_CURSOR);
			break;
		case 1000:
			screen_write_mode_clear(sctx, ALL_MOUSE_MODES);
			screen_write_mode_set(sctx, MODE_MOUSE_STANDARD);
			break;
		case 1002:
			screen_write_mode_clear(sctx, ALL_MOUSE_MODES);
			screen_write_mode_set(sctx, MODE_MOUSE_BUTTON);
			break;
		case 1003:
			screen_write_mode_clear(sctx, ALL_MOUSE_MODES);
			screen_write_mode_set(sctx, MODE_MOUSE_ALL);
			break;
		case 1004:
			screen_write_mode_set(sctx, MODE_FOCUSON);
			break;
		case 1005:
			screen_write_mode_set(sctx, MODE_MOUSE_UTF8);
			break;
		case 1006:
			screen_write_mode_set(sctx, MODE_MOUSE_SGR);
			break;
		case 47:
		case 1047:
			screen_write_alternateon(sctx, gc, 0);
			break;
		case 1049:
			screen_write_alternateon(sctx, gc, 1);
			break;
		case 2004:
			screen_write_mode_set(sctx, MODE_BRACKETPASTE);
			break;
		case 2026:
			screen_write_start_sync(ictx->wp);
			break;
		case 2031:
			screen_write_mode_set(sctx, MODE_THEME_UPDATES);
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
	}
}

static void
input_csi_dispatch_sm_graphics(struct input_parser *)
{
}

static void
input_csi_dispatch_winops(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct screen *s = sctx->s;
	u_int x = screen_size_x(s), y = screen_size_y(s);
	int n, m;

	m = 0;
	while ((n = input_get(ictx, (u_int)m, 0, -1)) != -1) {
		switch (n) {
		case 1:
		case 2:
		case 5:
		case 6:
		case 7:
		case 11:
		case 13:
		case 20:
		case 21:
		case 24:
			break;
		case 3:
		case 4:
		case 8:
			m++;
			if (input_get(ictx, (u_int)m, 0, -1) == -1)
				return;
			/* FALLTHROUGH */
		case 9:
		case 10:
			m++;
			if (input_get(ictx, (u_int)m, 0, -1) == -1)
				return;
			break;
		case 14:
		case 15:
		case 16:
			/* Pixel sizes belong to the pane's window. */
			break;
		case 22:
			m++;
			switch (input_get(ictx, (u_int)m, 0, -1)) {
			case -1:
				return;
			case 0:
			case 2:
				screen_push_title(sctx->s);
				break;
			}
			break;
		case 23:
			m++;
			switch (input_get(ictx, (u_int)m, 0, -1)) {
			case -1:
				return;
			case 0:
			case 2:
				screen_pop_title(sctx->s);
				if (ictx->wp != NULL)
					input_fire_title_changed(ictx->wp, sctx->s->title);
				break;
			}
			break;
		case 18:
			input_reply(ictx, 1, "\033[8;%u;%ut", y, x);
			break;
		case 19:
			input_reply(ictx, 1, "\033[9;%u;%ut", y, x);
			break;
		default:
			log_debug("%s: unknown '%c'", __func__, ictx->ch);
			break;
		}
		m++;
	}
}

static void
input_csi_dispatch_sgr_256_do(struct input_parser *ictx, int fgbg, int c)
{
	struct grid_cell *gc = &ictx->cell.cell;

	if (c == -1 || c > 255) {
		if (fgbg == 38)
			gc->fg = 8;
		else if (fgbg == 48)
			gc->bg = 8;
	} else {
		if (fgbg == 38)
			gc->fg = c | COLOUR_FLAG_256;
		else if (fgbg == 48)
			gc->bg = c | COLOUR_FLAG_256;
		else if (fgbg == 58)
			gc->us = c | COLOUR_FLAG_256;
	}
}

static void
input_csi_dispatch_sgr_256(struct input_parser *ictx, int fgbg, u_int *i)
{
	int c;

	c = input_get(ictx, (*i) + 1, 0, -1);
	input_csi_dispatch_sgr_256_do(ictx, fgbg, c);
	(*i)++;
}

static int
input_csi_dispatch_sgr_rgb_do(struct input_parser *ictx, int fgbg, int r, int g, int b)
{
	struct grid_cell *gc = &ictx->cell.cell;

	if (r == -1 || r > 255)
		return 0;
	if (g == -1 || g > 255)
		return 0;
	if (b == -1 || b > 255)
		return 0;

	if (fgbg == 38)
		gc->fg = colour_join_rgb((u_char)r, (u_char)g, (u_char)b);
	else if (fgbg == 48)
		gc->bg = colour_join_rgb((u_char)r, (u_char)g, (u_char)b);
	else if (fgbg == 58)
		gc->us = colour_join_rgb((u_char)r, (u_char)g, (u_char)b);
	return 1;
}

static void
input_csi_dispatch_sgr_rgb(struct input_parser *ictx, int fgbg, u_int *i)
{
	int r, g, b;

	r = input_get(ictx, (*i) + 1, 0, -1);
	g = input_get(ictx, (*i) + 2, 0, -1);
	b = input_get(ictx, (*i) + 3, 0, -1);
	if (input_csi_dispatch_sgr_rgb_do(ictx, fgbg, r, g, b))
		(*i) += 3;
}

static void
input_csi_dispatch_sgr_colon(struct input_parser *ictx, u_int i)
{
	struct grid_cell *gc = &ictx->cell.cell;
	char *s = ictx->param_list[i].str, *copy, *ptr, *out;
	int p[8];
	u_int n;
	const char *errstr;

	for (n = 0; n < nitems(p); n++)
		p[n] = -1;
	n = 0;

	ptr = copy = xstrdup(s);
	while ((out = strsep(&ptr, ":")) != NULL) {
		if (*out != '\0') {
			p[n++] = (int)strtonum(out, 0, INT_MAX, &errstr);
			if (errstr != NULL || n == nitems(p)) {
				free(copy);
				return;
			}
		} else {
			n++;
			if (n == nitems(p)) {
				free(copy);
				return;
			}
		}
		log_debug("%s: %u = %d", __func__, n - 1, p[n - 1]);
	}
	free(copy);

	if (n == 0)
		return;
	if (p[0] == 4) {
		if (n != 2)
			return;
		switch (p[1]) {
		case 0:
			gc->attr &= ~GRID_ATTR_ALL_UNDERSCORE;
			break;
		case 1:
			gc->attr &= ~GRID_ATTR_ALL_UNDERSCORE;
			gc->attr |= GRID_ATTR_UNDERSCORE;
			break;
		case 2:
			gc->attr &= ~GRID_ATTR_ALL_UNDERSCORE;
			gc->attr |= GRID_ATTR_UNDERSCORE_2;
			break;
		case 3:
			gc->attr &= ~GRID_ATTR_ALL_UNDERSCORE;
			gc->attr |= GRID_ATTR_UNDERSCORE_3;
			break;
		case 4:
			gc->attr &= ~GRID_ATTR_ALL_UNDERSCORE;
			gc->attr |= GRID_ATTR_UNDERSCORE_4;
			break;
		case 5:
			gc->attr &= ~GRID_ATTR_ALL_UNDERSCORE;
			gc->attr |= GRID_ATTR_UNDERSCORE_5;
			break;
		}
		return;
	}
	if (n < 2 || (p[0] != 38 && p[0] != 48 && p[0] != 58))
		return;
	switch (p[1]) {
	case 2:
		if (n < 3)
			break;
		if (n == 5)
			input_csi_dispatch_sgr_rgb_do(ictx, p[0], p[2], p[3], p[4]);
		else if (n >= 6)
			input_csi_dispatch_sgr_rgb_do(ictx, p[0], p[3], p[4], p[5]);
		break;
	case 5:
		if (n < 3)
			break;
		input_csi_dispatch_sgr_256_do(ictx, p[0], p[2]);
		break;
	}
}

static void
input_csi_dispatch_sgr(struct input_parser *ictx)
{
	struct grid_cell *gc = &ictx->cell.cell;
	u_int i, link;
	int n;

	if (ictx->param_list_len == 0) {
		memcpy(gc, &grid_default_cell, sizeof *gc);
		return;
	}

	for (i = 0; i < ictx->param_list_len; i++) {
		if (ictx->param_list[i].type == INPUT_STRING) {
			input_csi_dispatch_sgr_colon(ictx, i);
			continue;
		}
		n = input_get(ictx, i, 0, 0);
		if (n == -1)
			continue;

		if (n == 38 || n == 48 || n == 58) {
			i++;
			switch (input_get(ictx, i, 0, -1)) {
			case 2:
				input_csi_dispatch_sgr_rgb(ictx, n, &i);
				break;
			case 5:
				input_csi_dispatch_sgr_256(ictx, n, &i);
				break;
			}
			continue;
		}

		switch (n) {
		case 0:
			link = gc->link;
			memcpy(gc, &grid_default_cell, sizeof *gc);
			gc->link = link;
			break;
		case 1:
			gc->attr |= GRID_ATTR_BRIGHT;
			break;
		case 2:
			gc->attr |= GRID_ATTR_DIM;
			break;
		case 3:
			gc->attr |= GRID_ATTR_ITALICS;
			break;
		case 4:
			gc->attr &= ~GRID_ATTR_ALL_UNDERSCORE;
			gc->attr |= GRID_ATTR_UNDERSCORE;
			break;
		case 5:
		case 6:
			gc->attr |= GRID_ATTR_BLINK;
			break;
		case 7:
			gc->attr |= GRID_ATTR_REVERSE;
			break;
		case 8:
			gc->attr |= GRID_ATTR_HIDDEN;
			break;
		case 9:
			gc->attr |= GRID_ATTR_STRIKETHROUGH;
			break;
		case 21:
			gc->attr &= ~GRID_ATTR_ALL_UNDERSCORE;
			gc->attr |= GRID_ATTR_UNDERSCORE_2;
			break;
		case 22:
			gc->attr &= ~(GRID_ATTR_BRIGHT | GRID_ATTR_DIM);
			break;
		case 23:
			gc->attr &= ~GRID_ATTR_ITALICS;
			break;
		case 24:
			gc->attr &= ~GRID_ATTR_ALL_UNDERSCORE;
			break;
		case 25:
			gc->attr &= ~GRID_ATTR_BLINK;
			break;
		case 27:
			gc->attr &= ~GRID_ATTR_REVERSE;
			break;
		case 28:
			gc->attr &= ~GRID_ATTR_HIDDEN;
			break;
		case 29:
			gc->attr &= ~GRID_ATTR_STRIKETHROUGH;
			break;
		case 30:
		case 31:
		case 32:
		case 33:
		case 34:
		case 35:
		case 36:
		case 37:
			gc->fg = n - 30;
			break;
		case 39:
			gc->fg = 8;
			break;
		case 40:
		case 41:
		case 42:
		case 43:
		case 44:
		case 45:
		case 46:
		case 47:
			gc->bg = n - 40;
			break;
		case 49:
			gc->bg = 8;
			break;
		case 53:
			gc->attr |= GRID_ATTR_OVERLINE;
			break;
		case 55:
			gc->attr &= ~GRID_ATTR_OVERLINE;
			break;
		case 59:
			gc->us = 8;
			break;
		case 90:
		case 91:
		case 92:
		case 93:
		case 94:
		case 95:
		case 96:
		case 97:
			gc->fg = n;
			break;
		case 100:
		case 101:
		case 102:
		case 103:
		case 104:
		case 105:
		case 106:
		case 107:
			gc->bg = n - 10;
			break;
		}
	}
}

static int
input_end_bel(struct input_parser *ictx)
{
	log_debug("%s", __func__);

	ictx->input_end = INPUT_END_BEL;

	return 0;
}

static void
input_enter_dcs(struct input_parser *ictx)
{
	log_debug("%s", __func__);

	input_clear_buffers(ictx);
	input_start_timer(ictx);
	ictx->flags &= ~INPUT_LAST;
}

/* DECRQSS for the cursor style: the screen's own style, else the cursor-style option. */
static void
input_handle_decrqss(struct input_parser *ictx)
{
	struct screen *s = ictx->ctx.s;
	int ps;

	switch (s->cstyle) {
	case SCREEN_CURSOR_BLOCK:
		ps = 2;
		break;
	case SCREEN_CURSOR_UNDERLINE:
		ps = 4;
		break;
	case SCREEN_CURSOR_BAR:
		ps = 6;
		break;
	default:
		ps = -1;
		break;
	}
	if (ps != -1) {
		if (s->mode & MODE_CURSOR_BLINKING)
			ps--;
	} else {
		ps = (int)input_cursor_style_option(ictx);
		if (ps < 0 || ps > 6)
			ps = 0;
	}
	log_debug("%s: DECRQSS cursor -> Ps=%d (cstyle=%d mode=%#x)", __func__, ps, s->cstyle,
	    s->mode);
	input_reply(ictx, 1, "\033P1$r%d q\033\\", ps);
}

static int
input_dcs_dispatch(struct input_parser *ictx)
{
	const char *buf = (const char *)ictx->input_buf;
	size_t len = ictx->input_len;
	int ps;

	if (ictx->flags & INPUT_DISCARD) {
		log_debug("%s: %zu bytes (discard)", __func__, len);
		return 0;
	}

	if (strcmp((const char *)ictx->interm_buf, "$") == 0 && len > 0 && buf[0] == 'q') {
		if (len >= 3 && buf[1] == ' ' && buf[2] == 'q')
			input_handle_decrqss(ictx);
		else
			input_reply(ictx, 1, "\033P0$r\033\\");
		return 0;
	}

	/* Pass-through to the outer terminal, when the pane's allow-passthrough permits it. */
	if (ictx->wp == NULL)
		return 0;
	ps = (int)options_get_number(ictx->wp->options, "allow-passthrough");
	if (ps == 0)
		return 0;
	log_debug("%s: \"%s\"", __func__, buf);
	if (len > 4 && strncmp(buf, "vuzi;", 5) == 0)
		screen_write_rawstring(&ictx->ctx, (u_char *)buf + 5, (u_int)(len - 5), ps == 2);
	return 0;
}

static void
input_enter_osc(struct input_parser *ictx)
{
	log_debug("%s", __func__);

	input_clear_buffers(ictx);
	input_start_timer(ictx);
	ictx->flags &= ~INPUT_LAST;
}

static void
input_exit_osc(struct input_parser *ictx)
{
	u_char *p = ictx->input_buf;
	u_int option;

	if (ictx->flags & INPUT_DISCARD)
		return;
	if (ictx->input_len < 1 || *p < '0' || *p > '9')
		return;

	log_debug("%s: \"%s\" (end %s)", __func__, p,
	    ictx->input_end == INPUT_END_ST ? "ST" : "BEL");

	option = 0;
	while (*p >= '0' && *p <= '9')
		option = option * 10 + *p++ - '0';
	if (*p != ';' && *p != '\0')
		return;
	if (*p == ';')
		p++;

	switch (option) {
	case 0:
	case 2:
		if (ictx->wp != NULL &&
		    options_get_number(ictx->wp->options, "allow-set-title") &&
		    screen_set_title(ictx->ctx.s, (const char *)p, 1)) {
			ictx->wp->flags |= PANE_CHANGED;
			input_fire_title_changed(ictx->wp, ictx->ctx.s->title);
		}
		break;
	case 4:
		input_osc_4(ictx, (const char *)p);
		break;
	case 7:
		if (ictx->wp != NULL && screen_set_path(ictx->ctx.s, (const char *)p, 1))
			ictx->wp->flags |= PANE_CHANGED;
		break;
	case 8:
		input_osc_8(ictx, (const char *)p);
		break;
	case 9:
		input_osc_9(ictx, (const char *)p);
		break;
	case 10:
		input_osc_10(ictx, (const char *)p);
		break;
	case 11:
		input_osc_11(ictx, (const char *)p);
		break;
	case 12:
		input_osc_12(ictx, (const char *)p);
		break;
	case 52:
		input_osc_52_parse(ictx, (const char *)p);
		break;
	case 104:
		input_osc_104(ictx, (const char *)p);
		break;
	case 110:
		input_osc_110(ictx, (const char *)p);
		break;
	case 111:
		input_osc_111(ictx, (const char *)p);
		break;
	case 112:
		if (*p == '\0') /* no arguments allowed */
			screen_set_cursor_colour(ictx->ctx.s, -1);
		break;
	case 133:
		input_osc_133(ictx, (const char *)p);
		break;
	default:
		log_debug("%s: unknown '%u'", __func__, option);
		break;
	}
}

static void
input_enter_apc(struct input_parser *ictx)
{
	log_debug("%s", __func__);

	input_clear_buffers(ictx);
	input_start_timer(ictx);
	ictx->flags &= ~INPUT_LAST;
}

static void
input_exit_apc(struct input_parser *ictx)
{
	if (ictx->flags & INPUT_DISCARD)
		return;
	log_debug("%s: \"%s\"", __func__, ictx->input_buf);
	if (ictx->wp != NULL && options_get_number(ictx->wp->options, "allow-set-title") &&
	    screen_set_title(ictx->ctx.s, (const char *)ictx->input_buf, 1))
		input_fire_title_changed(ictx->wp, ictx->ctx.s->title);
}

static void
input_enter_rename(struct input_parser *ictx)
{
	log_debug("%s", __func__);

	input_clear_buffers(ictx);
	input_start_timer(ictx);
	ictx->flags &= ~INPUT_LAST;
}

static void
input_exit_rename(struct input_parser *ictx)
{
	struct window_pane *wp = ictx->wp;
	struct window *w;
	struct options_entry *o;

	if (wp == NULL || (ictx->flags & INPUT_DISCARD))
		return;
	if (!options_get_number(wp->options, "allow-rename"))
		return;
	log_debug("%s: \"%s\"", __func__, ictx->input_buf);

	if (!utf8_text_is_valid((const char *)ictx->input_buf))
		return;
	w = wp->window;

	if (ictx->input_len == 0) {
		o = options_get_only(w->options, "automatic-rename");
		if (o != NULL)
			options_remove_or_default(o, NULL, NULL);
		if (!options_get_number(w->options, "automatic-rename"))
			window_set_name(w, "");
	} else {
		options_set_number(w->options, "automatic-rename", 0);
		window_set_name(w, (const char *)ictx->input_buf);
	}
}

static int
input_top_bit_set(struct input_parser *ictx)
{
	struct screen_writer *sctx = &ictx->ctx;
	struct utf8_record *ud = &ictx->utf8data;

	ictx->flags &= ~INPUT_LAST;

	if (!ictx->utf8started) {
		ictx->utf8started = 1;
		switch (utf8_open(ud, (u_char)ictx->ch)) {
		case UTF8_MORE:
			return 0;
		case UTF8_ERROR:
			input_write_replacement(ictx);
			return 0;
		case UTF8_DONE:
			break;
		}
	}

	switch (utf8_append(ud, (u_char)ictx->ch)) {
	case UTF8_MORE:
		return 0;
	case UTF8_ERROR:
		input_write_replacement(ictx);
		return 0;
	case UTF8_DONE:
		break;
	}
	ictx->utf8started = 0;

	log_debug("%s %hhu '%*s' (width %hhu)", __func__, ud->size, (int)ud->size,
	    (const char *)ud->data, ud->width);

	utf8_copy_record(&ictx->cell.cell.data, ud);
	screen_write_collect_add(sctx, &ictx->cell.cell);

	utf8_copy_record(&ictx->last, &ictx->cell.cell.data);
	ictx->flags |= INPUT_LAST;

	return 0;
}

static void
input_report_current_theme(struct input_parser *)
{
	/* Themes are a pane's; a screen without one never replies. */
}

static void
input_osc_4(struct input_parser *ictx, const char *p)
{
	char *copy, *s, *next = NULL;
	long idx;
	int c, bad = 0, redraw = 0;
	u_char r, g, b;

	copy = s = xstrdup(p);
	while (s != NULL && *s != '\0') {
		idx = strtol(s, &next, 10);
		if (*next++ != ';') {
			bad = 1;
			break;
		}
		if (idx < 0 || idx >= 256) {
			bad = 1;
			break;
		}

		s = strsep(&next, ";");
		if (strcmp(s, "?") == 0) {
			c = colour_palette_get(ictx->palette, (int)idx | COLOUR_FLAG_256);
			if (c != -1) {
				c = colour_force_rgb(c);
				if (c != -1) {
					colour_split_rgb(c, &r, &g, &b);
					input_reply(ictx, 1,
					    "\033]4;%ld;rgb:%02hhx%02hhx/%02hhx%02hhx/%02hhx%02hhx%s",
					    idx, r, r, g, g, b, b,
					    ictx->input_end == INPUT_END_BEL ? "\007" : "\033\\");
				}
			}
			/* With no entry the query goes to a client's terminal: needs a pane. */
			s = next;
			continue;
		}
		if ((c = colour_parseX11(s)) == -1) {
			s = next;
			continue;
		}
		if (colour_palette_set(ictx->palette, (int)idx, c))
			redraw = 1;
		s = next;
	}
	if (bad)
		log_debug("bad OSC 4: %s", p);
	if (redraw)
		screen_write_fullredraw(&ictx->ctx);
	free(copy);
}

static void
input_osc_8(struct input_parser *ictx, const char *p)
{
	struct hyperlink_table *hl = ictx->ctx.s->hyperlinks;
	struct grid_cell *gc = &ictx->cell.cell;
	const char *start, *end, *uri;
	char *id = NULL;

	for (start = p; (end = strpbrk(start, ":;")) != NULL; start = end + 1) {
		if (end - start >= 4 && strncmp(start, "id=", 3) == 0) {
			if (id != NULL)
				goto bad;
			id = xstrndup(start + 3, (size_t)(end - start - 3));
		}

		/* The first ; is the end of the parameters and start of the URI. */
		if (*end == ';')
			break;
	}
	if (end == NULL || *end != ';')
		goto bad;
	uri = end + 1;
	if (*uri == '\0') {
		gc->link = 0;
		free(id);
		return;
	}
	if (hl == NULL)
		gc->link = 0;
	else
		gc->link = hyperlink_table_add(hl, uri, id);
	if (id == NULL)
		log_debug("hyperlink (anonymous) %s = %u", uri, gc->link);
	else
		log_debug("hyperlink (id=%s) %s = %u", id, uri, gc->link);
	free(id);
	return;

bad:
	log_debug("bad OSC 8 %s", p);
	free(id);
}

static void
input_osc_9(struct input_parser *ictx, const char *p)
{
	const char *errstr;
	int state, value = -1;

	if (strncmp(p, "4;", 2) != 0)
		return;
	p += 2;
	if (*p < '0' || *p > '4')
		goto bad;
	state = *p++ - '0';
	if (*p == '\0' || (*p == ';' && p[1] == '\0')) {
		screen_set_progress(ictx->ctx.s, (u_int)state, -1);
		return;
	}
	if (*p != ';')
		goto bad;
	p++;
	if (strspn(p, "0123456789") != strlen(p))
		goto bad;
	value = (int)strtonum(p, 0, 100, &errstr);
	if (errstr != NULL)
		goto bad;
	screen_set_progress(ictx->ctx.s, (u_int)state, value);
	return;

bad:
	log_debug("bad OSC 9;4 %s", p);
}

static void
input_osc_10(struct input_parser *ictx, const char *p)
{
	int c;

	if (strcmp(p, "?") == 0)
		return; /* the answer comes from the pane's look */

	if ((c = colour_parseX11(p)) == -1) {
		log_debug("bad OSC 10: %s", p);
		return;
	}
	if (ictx->palette != NULL) {
		ictx->palette->fg = c;
		screen_write_fullredraw(&ictx->ctx);
	}
}

static void
input_osc_11(struct input_parser *ictx, const char *p)
{
	int c;

	if (strcmp(p, "?") == 0)
		return;

	if ((c = colour_parseX11(p)) == -1) {
		log_debug("bad OSC 11: %s", p);
		return;
	}
	if (ictx->palette != NULL) {
		ictx->palette->bg = c;
		screen_write_fullredraw(&ictx->ctx);
	}
}

static void
input_osc_12(struct input_parser *ictx, const char *p)
{
	int c;

	if (strcmp(p, "?") == 0)
		return;

	if ((c = colour_parseX11(p)) == -1) {
		log_debug("bad OSC 12: %s", p);
		return;
	}
	screen_set_cursor_colour(ictx->ctx.s, c);
}

static void
input_reply_clipboard(struct input_parser *ictx, const char *buf, size_t len, const char *end,
    char clip)
{
	char *out = NULL;
	size_t outlen = 0;

	if (buf != NULL && len != 0) {
		if (len >= ((size_t)INT_MAX * 3 / 4) - 1)
			return;
		outlen = 4 * ((len + 2) / 3) + 1;
		out = (char *)xmalloc(outlen);
		if (b64_ntop((const u_char *)buf, len, out, outlen) == -1) {
			free(out);
			return;
		}
	}

	char *reply;
	if (clip != 0)
		xasprintf(&reply, "\033]52;%c;%s%s", clip, out != NULL ? out : "", end);
	else
		xasprintf(&reply, "\033]52;;%s%s", out != NULL ? out : "", end);
	input_send_reply(ictx, reply);
	free(reply);
	free(out);
}

static void
input_osc_52_parse(struct input_parser *ictx, const char *p)
{
	const char *end, *allow = "cpqs01234567", *sent;
	char flags[sizeof "cpqs01234567"] = "";
	u_char *out;
	int outlen, state;
	size_t len;
	u_int i, j = 0;
	struct paste_buffer *pb;

	if (global_options == NULL)
		return;
	state = (int)options_get_number(global_options, "set-clipboard");
	if (state != 2) /* on */
		return;

	if ((end = strchr(p, ';')) == NULL)
		return;
	end++;
	if (*end == '\0')
		return;
	log_debug("%s: %s", __func__, end);

	for (i = 0; p + i != end - 1; i++) {
		if (strchr(allow, p[i]) != NULL && strchr(flags, p[i]) == NULL)
			flags[j++] = p[i];
	}
	log_debug("%s: %.*s %s", __func__, (int)(end - p - 1), p, flags);

	if (strcmp(end, "?") == 0) {
		switch (options_get_number(global_options, "get-clipboard")) {
		case 1: /* buffer */
			pb = paste_get_top(NULL);
			if (pb == NULL)
				return;
			sent = paste_buffer_data(pb, &len);
			input_reply_clipboard(ictx, sent, len,
			    ictx->input_end == INPUT_END_BEL ? "\007" : "\033\\", flags[0]);
			return;
		default:
			/* Asking a client's terminal needs a pane. */
			return;
		}
	}

	len = (strlen(end) / 4) * 3;
	if (len == 0)
		return;
	out = (u_char *)xmalloc(len + 3);
	if ((outlen = b64_pton(end, out, len + 3)) == -1) {
		free(out);
		return;
	}
	if (ictx->wp != NULL) {
		struct screen_writer ctx;

		screen_write_start_pane(&ctx, ictx->wp, NULL);
		screen_write_setselection(&ctx, flags, out, (u_int)outlen);
		screen_write_stop(&ctx);
		events_fire_pane("pane-set-clipboard", ictx->wp);
		paste_add(NULL, (char *)out, (size_t)outlen);
		return;
	}
	/* Without a pane the clipboard goes through a popup's client. */
	free(out);
}

static void
input_osc_104(struct input_parser *ictx, const char *p)
{
	char *copy, *s;
	long idx;
	int bad = 0, redraw = 0;

	if (*p == '\0') {
		colour_palette_clear(ictx->palette);
		screen_write_fullredraw(&ictx->ctx);
		return;
	}

	copy = s = xstrdup(p);
	while (*s != '\0') {
		idx = strtol(s, &s, 10);
		if (*s != '\0' && *s != ';') {
			bad = 1;
			break;
		}
		if (idx < 0 || idx >= 256) {
			bad = 1;
			break;
		}
		if (colour_palette_set(ictx->palette, (int)idx, -1))
			redraw = 1;
		if (*s == ';')
			s++;
	}
	if (bad)
		log_debug("bad OSC 104: %s", p);
	if (redraw)
		screen_write_fullredraw(&ictx->ctx);
	free(copy);
}

static void
input_osc_110(struct input_parser *ictx, const char *p)
{
	if (*p != '\0')
		return;
	if (ictx->palette != NULL) {
		ictx->palette->fg = 8;
		screen_write_fullredraw(&ictx->ctx);
	}
}

static void
input_osc_111(struct input_parser *ictx, const char *p)
{
	if (*p != '\0')
		return;
	if (ictx->palette != NULL) {
		ictx->palette->bg = 8;
		screen_write_fullredraw(&ictx->ctx);
	}
}

static void
input_osc_133(struct input_parser *ictx, const char *p)
{
	struct screen *s = ictx->ctx.s;
	struct grid *gd = s->grid;
	struct grid_line *gl;
	u_int line = gd->hsize + s->cy;
	const char *errstr, *cp;
	char *copy;
	int status = 0;
	size_t len;

	if (line > gd->hsize + gd->sy - 1)
		return;
	gl = grid_get_line(gd, line);

	switch (*p) {
	case 'A':
	case 'N':
		gl->prompt_x = gl->command_x = gl->output_x = gl->end_x = 0;
		gl->exit_status = 0;
		gl->prompt_x = (u_short)s->cx;
		gl->flags |= GRID_LINE_START_PROMPT;
		if (ictx->wp != NULL) {
			ictx->wp->prompt_time = time(NULL);
			events_fire_pane("pane-shell-prompt", ictx->wp);
		}
		break;
	case 'B':
	case 'I':
		gl->command_x = (u_short)s->cx;
		gl->flags |= GRID_LINE_START_COMMAND;
		break;
	case 'C':
		gl->output_x = (u_short)s->cx;
		gl->flags |= GRID_LINE_START_OUTPUT;
		if (ictx->wp != NULL) {
			ictx->wp->command_start_time = time(NULL);
			ictx->wp->command_end_time = 0;
			ictx->wp->command_status = -1;
			ictx->wp->flags |= PANE_COMMANDRUNNING;
			input_fire_command_event(ictx->wp, "pane-command-started");
		}
		break;
	case 'D':
		if (strncmp(p, "D;", 2) == 0 && p[2] != '=' && p[2] != '\0') {
			cp = p + 2;
			len = strcspn(cp, ";");
			copy = xstrndup(cp, len);
			if (strchr(copy, '=') != NULL)
				status = 0;
			else {
				status = (int)strtonum(copy, 0, 255, &errstr);
				if (errstr != NULL)
					status = 255;
			}
			free(copy);
		}
		gl->end_x = (u_short)s->cx;
		gl->exit_status = (u_char)status;
		gl->flags |= GRID_LINE_END_OUTPUT;
		if (ictx->wp != NULL) {
			ictx->wp->command_end_time = time(NULL);
			ictx->wp->command_status = status;
			ictx->wp->flags &= ~PANE_COMMANDRUNNING;
			input_fire_command_event(ictx->wp, "pane-command-finished");
		}
		break;
	case 'P':
		gl->prompt_x = (u_short)s->cx;
		cp = strstr(p, ";k=s");
		if (cp != NULL && (cp[4] == '\0' || cp[4] == ';'))
			gl->flags |= GRID_LINE_SECOND_PROMPT;
		else
			gl->flags |= GRID_LINE_START_PROMPT;
		break;
	}
}
