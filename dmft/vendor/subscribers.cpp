#include "vendor/subscribers.h"

#include "vendor/subscribertable.h"

ULONGLONG FindSubscriberClass(DWORD vid, DWORD pid) {
    for (const SubscriberRow& row : kSubscriberTable) {
        if (row.vid == vid && row.pid == pid)
            return row.subscriberClass;
    }
    return kDefaultSubscriberClass;
}
