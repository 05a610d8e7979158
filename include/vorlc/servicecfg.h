/* The service configuration store: one JSON configuration per service in up to three layer
 * files (base, override, run-time), merged key by key for reading, validated against a fixed rule
 * table, read and edited by key ids, and written back one layer at a time by atomic replacement.
 * JSON values are json-c objects; every object handed out belongs to the caller, who releases it
 * with json_object_put. Messages go to the system log at error priority. */
#ifndef VORLC_SERVICECFG_H
#define VORLC_SERVICECFG_H

#include "vorlc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

/* The layer of a configuration file, which fixes its path. */
typedef int SERVICE_CFG_TYPE;
#define SERVICE_CFG_TYPE_BASE     0 /* "/usr/zovi/etc/zoviservice.d/%s.cfg": every service has one */
#define SERVICE_CFG_TYPE_OVERRIDE 1 /* "/usr/zovi/etc/zoviservice.override/%s.cfg": may be missing */
#define SERVICE_CFG_TYPE_RUNTIME  2 /* "/run/zoviservice/service/%s.cfg": may be missing */

/* One rule of gServiceCfgRules: key must (optional 0) or may (optional 1) stand in the object
 * parent of the root (NULL: the root itself) with the json-c type type (4 object, 5 array,
 * 6 string); a present array must not be empty. */
typedef struct {
    const char *key;
    const char *parent;
    int type;
    int optional;
} SERVICE_CFG_RULE;

/* The rules a base file must pass, in the order they are tested; ends with a NULL key. */
extern const SERVICE_CFG_RULE gServiceCfgRules[];

/* The id of a list-valued key: a single bit, compared for equality (not a mask). */
typedef unsigned int SERVICE_CFG_KEY;
#define SERVICE_CFG_KEY_VOLUME               0x001
#define SERVICE_CFG_KEY_SHARE                0x002
#define SERVICE_CFG_KEY_UPSTART              0x004
#define SERVICE_CFG_KEY_SYSV                 0x008
#define SERVICE_CFG_KEY_REQUIRED_ZOVISERVICE 0x010
#define SERVICE_CFG_KEY_CONFLICT_ZOVISERVICE 0x020
#define SERVICE_CFG_KEY_FIREWALL_SECTION_MAP 0x040
#define SERVICE_CFG_KEY_CUSTOM               0x080
#define SERVICE_CFG_KEY_REQUEST_SERVICE      0x100

/* One row of gServiceCfgKeyTable: the list id is the array key in the object parent (NULL: the
 * root) of a layer, and a write of it changes the layer type. */
typedef struct {
    SERVICE_CFG_KEY id;
    const char *key;
    const char *parent;
    SERVICE_CFG_TYPE type;
} SERVICE_CFG_KEY_ENTRY;

/* The list-valued keys by id; ends with a NULL key. */
extern const SERVICE_CFG_KEY_ENTRY gServiceCfgKeyTable[];

/* Writes the path of szServ's file of layer type into szPath (a path longer than cbPath - 1 is cut).
 * Returns 0; -1 on failure (0x0D00: NULL argument or cbPath <= 0, logged; a type outside 0..2). */
int ZOVIServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath);

/* Returns the root object of szServ's layer type: for the override and run-time layers a missing
 * or unparsable file is an empty object, and a file whose root is no object is deleted (logged,
 * NULL); the base layer must exist, hold an object and pass ZOVIServiceCfgValidate. NULL on
 * failure (logged; 0x0D00 NULL szServ, or the path's or validator's triple). */
struct json_object *ZOVIServiceCfgRootObjectGetByType(const char *szServ, int type);

/* Copies every top-level key of source into target, replacing the key of the same name whole.
 * Does nothing when either is NULL or no object, or when both are the same object. */
void ZOVIServiceCfgObjectMerge(struct json_object *source, struct json_object *target);

/* Returns szServ's merged configuration: the base object with the override's and then the
 * run-time layer's top-level keys put over it. NULL on failure (the base layer's, logged). */
struct json_object *ZOVIServiceCfgRootObjectGet(const char *szServ);

/* Writes pObj, pretty-printed, to szPath by atomic replacement (creating the directory with mode
 * 0755 and owner 0:0 when missing, replacing a file in its way); the file gets mode 0644 and the
 * writer's owner. Returns 0; -1 on failure, the old file then unchanged and no temporary file left
 * (0x0D00 NULL argument, logged; 0x0900 no temporary file; 0x0B00 the JSON write or its sync;
 * 0x2800 rename; directory and chmod failures logged with the triple they left). */
int ZOVIServiceCfgObjectWrite(const char *szPath, struct json_object *pObj);

/* ZOVIServiceCfgObjectWrite of pObj to szServ's file of layer type. Returns 0; -1 on failure
 * (0x0D00 NULL argument or bad type; 0x0100 a path too long for the store's buffer). */
int ZOVIServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj, int type);

/* Returns 0 when the file at path holds a JSON object that passes every rule of gServiceCfgRules;
 * -1 otherwise (0x0D00 NULL path, 0x0700 missing, 0x8100 not readable, 0x4000 not JSON or a rule
 * failed; the first failing rule logged). */
int ZOVIServiceCfgValidate(const char *path);

/* Appends the full path of every valid "*.cfg" base file to *ppList in directory order, moving
 * each invalid one into the base directory's "error" directory (failures to do so logged).
 * Returns 0; -1 on failure (0x0D00 NULL ppList or *ppList; the listing's or the list's triple). */
int ZOVIServiceCfgEnum(SzList **ppList);

/* Appends the name of every service with a valid base file to *ppList (ZOVIServiceCfgEnum's order).
 * Returns 0; -1 on failure (0x0D00 NULL ppList or *ppList; the enumeration's or the list's triple). */
int ZOVIServiceEnum(SzList **ppList);

/* Returns the first row of gServiceCfgKeyTable. */
const SERVICE_CFG_KEY_ENTRY *ZOVIServiceCfgKeyTableGet(void);

/* Appends the strings of list id's array in szServ's merged configuration that *ppList does not
 * hold yet (*ppList must be a list). Returns 0 (also when the key is absent); -1 on failure
 * (0x0D00 bad argument or unknown id; 0x4000 a parent that is no object; the read's triple). */
int ZOVIServiceCfgConfigInfoGet(const char *szServ, SERVICE_CFG_KEY id, SzList **ppList);

/* Replaces list id's array in its layer of szServ with the items of pList, in order, and writes
 * that layer back. A NULL or empty list removes the key; where a lower layer holds the key at the
 * root, it stays as an empty array instead, so that the merged configuration lists nothing.
 * Returns 0; -1 on failure (0x0D00 bad argument or unknown id; 0x4000; 0x0200 no memory; the
 * layer read's or write's triple). */
int ZOVIServiceCfgConfigInfoSet(const char *szServ, SERVICE_CFG_KEY id, SzList *pList);

/* Appends the strings of pObj's array key that *ppList does not hold yet, in array order, passing
 * over other elements. Returns the list's item count afterwards; 0 when the key is absent or no
 * array; -1 on failure (0x0D00 bad argument; the list's triple when an append failed). */
int ZOVIServiceCfgListGetFromArray(struct json_object *pObj, const char *key, SzList **ppList);

/* Copies the string value of szServ's top-level key in the merged configuration into buffer (a
 * longer value is cut to size - 1 bytes). Returns 1; 0 when the key is absent; -1 on failure
 * (0x0D00 bad argument; 0x4000 the value is no string; the read's triple). */
int ZOVIServiceCfgStringValueGet(const char *szServ, const char *key, char *buffer, int size);

/* Returns 1 when szService's merged "is_package" value is exactly "yes", else 0 (also on failure;
 * 0x0D00 and a message for NULL szService). */
int ZOVIServiceIsPackage(const char *szService);

#ifdef __cplusplus
}
#endif

#endif
