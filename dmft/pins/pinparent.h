// What a pin asks of the transform that owns it.
//
// The transform builds its pins and calls them; the pins know it by name only, so that
// pins/ sits below transform/. What they need of it in return is to queue events on its
// event queue: an output pin's MEError, a queue's METransformHaveOutput and a custom pin's
// request to the pipeline. These two functions carry that; the transform defines them
// (transform/multipinmft.cpp).
#pragma once

#include <mfobjects.h>
#include <windows.h>

class CMultipinMft;

// `parent`->QueueEvent(met, guidExtendedType, hrStatus, pvValue).
HRESULT QueueParentEvent(CMultipinMft* parent, MediaEventType met, REFGUID guidExtendedType,
                         HRESULT hrStatus, const PROPVARIANT* pvValue);

// `parent`->QueueStreamEvent(met, guidExtendedType, streamId): the event carries
// MF_EVENT_MFT_INPUT_STREAM_ID = `streamId`.
HRESULT QueueParentStreamEvent(CMultipinMft* parent, MediaEventType met, REFGUID guidExtendedType,
                               DWORD streamId);
