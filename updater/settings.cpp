/*
 * Defines the updater's shared settings, each zero or empty until something sets it.
 */
#include "updater.h"

int gIsNetInstall = 0;
int gIsEmmcBoot = 0;
int gIsGroupUpdate = 0;
char gszLang[8] = "";
char gszProgPath[1024] = "";
char gszVolume[32] = "";
// Staged-set code uses this patch directory only once it starts with '/'.
char gszUpdaterDir[256] = "";

int gIsDecompress = 0;
PATCH_VERSION_INFO gPatchVersionInfo = {};
