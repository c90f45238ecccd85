/* tindervox C interface: everything a native host includes. */
#ifndef TINDERVOX_H
#define TINDERVOX_H

#include "conventions.h"
#include "extension.h"
#include "opus_encoder.h"
#include "session.h"

#endif
