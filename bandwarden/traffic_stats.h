// The network service's per-process and per-domain traffic lists of a link, their
// categories and priorities, the per-gateway running totals and the download rate they give.
#pragma once

#include <windows.h>

#include "bandwarden/isp_context.h"
#include "bandwarden/service_client.h"

#include <functional>
#include <list>
#include <map>

// Set by the monitor loop at every set-up: the next totals pass empties the running totals.
extern BYTE gClearTotalsMaps;

// A list call or lookup bound to the rules manager, holding its own reference.
class ListCall {
public:
    using method = HRESULT (WINAPI IRulesManager::*)(SHORT, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                                                     SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                                                     SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                                                     SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                                                     SAFEARRAY**);
    ListCall(IRulesManagerPtr rules, method m) : m_rules(std::move(rules)), m_method(m) {}
    HRESULT operator()(SHORT kind, SAFEARRAY** arrays) const;

private:
    IRulesManagerPtr m_rules;
    method m_method;
};

class LookupCall {
public:
    using method = HRESULT (WINAPI IRulesManager::*)(BSTR, BSTR*, SHORT*, SHORT*, LONG*, LONG*,
                                                     LONG*);
    LookupCall(IRulesManagerPtr rules, method m) : m_rules(std::move(rules)), m_method(m) {}
    HRESULT operator()(const std::u16string& name, std::u16string& category, LONG& priority) const;

private:
    IRulesManagerPtr m_rules;
    method m_method;
};

HRESULT GetTLists(IspCtx& ctx, std::list<TrafficListEntry>& list, ListCall call);
HRESULT GetPriorityForTLists(IspCtx& ctx, int kind, std::list<TrafficListEntry>& list,
                             std::map<LONG, LONG>& priorities,
                             std::map<std::u16string, LONG>& tlists,
                             std::map<std::u16string, LONG>& realtime, LookupCall lookup);
void GetTotals(IspCtx& ctx, bool is_process_list, const std::list<TrafficListEntry>& list,
               ULONGLONG& sent, ULONGLONG& received);
HRESULT GetTallyerBWTotals(IspCtx& ctx, ULONGLONG& process_sent, ULONGLONG& domain_sent,
                           ULONGLONG& process_received, ULONGLONG& domain_received);
HRESULT GetInternetDownloadStats(IspCtx& ctx);
