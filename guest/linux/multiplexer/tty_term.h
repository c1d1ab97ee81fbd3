// Terminal descriptions: the capabilities of a client's outer terminal, read from terminfo (or
// from the descriptions built into the program), changed by options, and expanded safely.
#ifndef VUZI_TTY_TERM_H
#define VUZI_TTY_TERM_H

#include "guest/linux/multiplexer/vuzi.h"

enum tty_code_type { TTYCODE_NONE, TTYCODE_STRING, TTYCODE_NUMBER, TTYCODE_FLAG };

struct tty_term_code_entry {
	enum tty_code_type type;
	const char *name;
};

#define TERM_256COLOURS 0x1
#define TERM_NOAM 0x2
#define TERM_DECSLRM 0x4
#define TERM_DECFRA 0x8
#define TERM_RGBCOLOURS 0x10
#define TERM_VT100LIKE 0x20
#define TERM_SIXEL 0x40
#define TERM_INVALIDMS 0x80

struct tty_term;

extern const struct tty_term_code_entry tty_term_codes[];
u_int tty_term_ncodes(void);
int tty_term_code_number(const char *);
const char **tty_term_fallback(const char *);
int tty_term_read_terminfo(const char *, int, char ***, u_int *, char **);
void tty_term_free_entries(char **, u_int);
struct tty_term *tty_term_build(const char *, char **, u_int, char **);
void tty_term_destroy(struct tty_term *);
void tty_term_change_codes(struct tty_term *, const char *, int, int);
void tty_term_run_overrides(struct tty_term *);
int tty_term_has_code(struct tty_term *, int);
int tty_term_has_name(struct tty_term *, const char *);
const char *tty_term_string(struct tty_term *, int);
int tty_term_number(struct tty_term *, int);
int tty_term_flag_value(struct tty_term *, int);
int tty_term_flags(struct tty_term *);
const char *tty_term_acs(struct tty_term *, u_char);
const char *tty_term_expand_i(struct tty_term *, int, int);
const char *tty_term_expand_ii(struct tty_term *, int, int, int);
const char *tty_term_expand_iii(struct tty_term *, int, int, int, int);
const char *tty_term_expand_s(struct tty_term *, int, const char *);
const char *tty_term_expand_ss(struct tty_term *, int, const char *, const char *);
const char *tty_term_describe_code(struct tty_term *, int);
int tty_term_capability_valid(const char *, int, int);
int tty_term_applied_features(struct tty_term *);
void tty_term_set_applied_features(struct tty_term *, int);
void tty_term_add_flags(struct tty_term *, int);

/* ---- tty_features.cpp: named bundles of capabilities ---- */
struct client;
void tty_features_parse(const char *, const char *, int *, int *);
void tty_add_client_features(struct client *, const char *, const char *);
const char *tty_features_string(int);
int tty_feature_present(struct client *, const char *);
int tty_features_apply(struct tty_term *, struct client *);
void tty_features_for_terminal(struct client *, const char *);
void tty_features_from_primary_da(struct client *, const char *);
void tty_features_from_secondary_da(struct client *, const char *);
void tty_features_from_extended_da(struct client *, const char *);

#endif
