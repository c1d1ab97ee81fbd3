// A reader and writer for the restricted JSON of layouts and messages: the top level is an
// object, array elements are objects, numbers are integers, strings keep their escapes.
#ifndef VUZI_JSON_H
#define VUZI_JSON_H

#include <stdint.h>

enum json_kind { JSON_STRING, JSON_NUMBER, JSON_BOOLEAN, JSON_OBJECT, JSON_ARRAY };

struct json_node;

struct json_node *json_parse(const char *, char **);
void json_free(struct json_node *);
char *json_to_string(struct json_node *);
struct json_node *json_find(struct json_node *, const char *);
struct json_node *json_array_first(struct json_node *);
struct json_node *json_array_next(struct json_node *);
enum json_kind json_get_kind(struct json_node *);
int json_get_string(struct json_node *, const char **);
int json_get_number(struct json_node *, int64_t *);
int json_get_boolean(struct json_node *, int *);
int json_get_object(struct json_node *, struct json_node **);
int json_get_array(struct json_node *, struct json_node **);
int json_get_key_string(struct json_node *, const char *, const char **, char **);
int json_get_key_number(struct json_node *, const char *, int64_t *, char **);
int json_get_key_boolean(struct json_node *, const char *, int *, char **);
int json_get_key_object(struct json_node *, const char *, struct json_node **, char **);
int json_get_key_array(struct json_node *, const char *, struct json_node **, char **);

#endif
