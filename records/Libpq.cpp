/*
 * On Linux, defines the libpq-fe.h functions the program calls and forwards each one to
 * libpq.so.5, which is opened with dlopen on first use instead of being linked. On Windows, only
 * LibpqProblem is defined, and it always answers empty. Loaded() builds a single Library, which
 * looks up every function by name and records why when the library or a function is missing. Each
 * wrapper goes through Pass. Pass calls the found address, or returns an empty result when that
 * address is null. LibpqProblem is the usual first caller and reports the reason.
 */
#include "records/Libpq.h"

#ifdef _WIN32

namespace records {

// There is nothing loaded here at run time, so no reason is ever given.
std::string LibpqProblem() {
    return {};
}

}  // namespace records

#else

#include <dlfcn.h>
#include <libpq-fe.h>

#include <type_traits>

namespace {

// Every function of libpq that the program calls.
#define STB_LIBPQ_FUNCTIONS(X)                                                                    \
    X(PQcancel)                                                                                   \
    X(PQclear)                                                                                    \
    X(PQconnectdbParams) X(PQconninfoFree) X(PQconninfoParse) X(PQconsumeInput) X(PQerrorMessage) \
        X(PQexecParams) X(PQfinish) X(PQfreeCancel) X(PQfreemem) X(PQgetCancel) X(PQgetisnull)    \
            X(PQgetResult) X(PQgetvalue) X(PQisBusy) X(PQnfields) X(PQnotifies) X(PQntuples)      \
                X(PQresultErrorField) X(PQresultErrorMessage) X(PQresultStatus) X(PQsendQuery)    \
                    X(PQsendQueryParams) X(PQsetNoticeProcessor) X(PQsocket) X(PQstatus)

// libpq once loaded: each function's address in it, or the reason it cannot be used.
struct Library {
// Each member has the exact pointer type of libpq's own declaration. The cast from dlsym is
// checked against the header, and so is every forwarded call.
#define STB_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    STB_LIBPQ_FUNCTIONS(STB_LIBPQ_MEMBER)
#undef STB_LIBPQ_MEMBER
    std::string problem;

    // Construction stops at the first failure. Pointers found before it stay set; the failing one
    // and all later ones stay null.
    Library() {
        // Should libpq's calls among its own functions reach the ones below, they come back to
        // libpq's own by the addresses found here.
        void* handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        // dlerror's text is quoted when there is one; otherwise the file name stands in its place.
        if (handle == nullptr) {
            const char* why = ::dlerror();
            problem = std::string("libpq, PostgreSQL's client library, cannot be loaded (") +
                      (why != nullptr ? why : "libpq.so.5") + "): install libpq5";
            return;
        }
// #name puts the function's own name into the message. The message therefore names the first
// function, in list order, that the library lacks.
#define STB_LIBPQ_FIND(name)                                                          \
    name = reinterpret_cast<decltype(name)>(::dlsym(handle, #name));                  \
    if (name == nullptr) {                                                            \
        problem = "libpq, PostgreSQL's client library, is too old: it has no " #name; \
        return;                                                                       \
    }
        // This expands to one lookup per function, in the order of STB_LIBPQ_FUNCTIONS.
        STB_LIBPQ_FUNCTIONS(STB_LIBPQ_FIND)
#undef STB_LIBPQ_FIND
    }
};

// A function-local static is built once, on the first call, even when several threads call at
// once. So dlopen runs at most once per process, and its handle is kept open.
const Library& Loaded() {
    static const Library library;
    return library;
}

// Calls libpq's function, or where libpq is not loaded answers as libpq does for no connection:
// nothing. Only PQconnectdbParams and PQconninfoParse make what the others take, and they give
// nothing then, so the others are never reached without libpq.
template <typename Function, typename... Arguments>
auto Pass(Function function, Arguments... arguments) {
    using Result = std::invoke_result_t<Function, Arguments...>;
    // A missing function yields a value-initialised result: a null pointer or zero. For example,
    // PQconnectdbParams then gives a null PGconn*, and PQntuples gives 0.
    if (function == nullptr) {
        if constexpr (std::is_void_v<Result>) {
            return;
        } else {
            return Result{};
        }
    }
    return function(arguments...);
}

}  // namespace

namespace records {

std::string LibpqProblem() {
    return Loaded().problem;
}

}  // namespace records

// The functions of libpq-fe.h, passed on to the loaded library.
int PQcancel(PGcancel* cancel, char* errbuf, int errbufsize) {
    return Pass(Loaded().PQcancel, cancel, errbuf, errbufsize);
}
void PQclear(PGresult* res) {
    Pass(Loaded().PQclear, res);
}
PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values,
                          int expand_dbname) {
    return Pass(Loaded().PQconnectdbParams, keywords, values, expand_dbname);
}
void PQconninfoFree(PQconninfoOption* connOptions) {
    Pass(Loaded().PQconninfoFree, connOptions);
}
PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
    // Without libpq, Pass returns null and never writes errmsg. Clearing it here first means the
    // caller never reads an unset pointer in that case.
    if (errmsg != nullptr) {
        *errmsg = nullptr;
    }
    return Pass(Loaded().PQconninfoParse, conninfo, errmsg);
}
int PQconsumeInput(PGconn* conn) {
    return Pass(Loaded().PQconsumeInput, conn);
}
char* PQerrorMessage(const PGconn* conn) {
    return Pass(Loaded().PQerrorMessage, conn);
}
PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                       const char* const* paramValues, const int* paramLengths,
                       const int* paramFormats, int resultFormat) {
    return Pass(Loaded().PQexecParams, conn, command, nParams, paramTypes, paramValues,
                paramLengths, paramFormats, resultFormat);
}
void PQfinish(PGconn* conn) {
    Pass(Loaded().PQfinish, conn);
}
void PQfreeCancel(PGcancel* cancel) {
    Pass(Loaded().PQfreeCancel, cancel);
}
void PQfreemem(void* ptr) {
    Pass(Loaded().PQfreemem, ptr);
}
PGcancel* PQgetCancel(PGconn* conn) {
    return Pass(Loaded().PQgetCancel, conn);
}
int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
    return Pass(Loaded().PQgetisnull, res, tup_num, field_num);
}
PGresult* PQgetResult(PGconn* conn) {
    return Pass(Loaded().PQgetResult, conn);
}
char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
    return Pass(Loaded().PQgetvalue, res, tup_num, field_num);
}
int PQisBusy(PGconn* conn) {
    return Pass(Loaded().PQisBusy, conn);
}
int PQnfields(const PGresult* res) {
    return Pass(Loaded().PQnfields, res);
}
PGnotify* PQnotifies(PGconn* conn) {
    return Pass(Loaded().PQnotifies, conn);
}
int PQntuples(const PGresult* res) {
    return Pass(Loaded().PQntuples, res);
}
char* PQresultErrorField(const PGresult* res, int fieldcode) {
    return Pass(Loaded().PQresultErrorField, res, fieldcode);
}
char* PQresultErrorMessage(const PGresult* res) {
    return Pass(Loaded().PQresultErrorMessage, res);
}
ExecStatusType PQresultStatus(const PGresult* res) {
    return Pass(Loaded().PQresultStatus, res);
}
int PQsendQuery(PGconn* conn, const char* query) {
    return Pass(Loaded().PQsendQuery, conn, query);
}
int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths,
                      const int* paramFormats, int resultFormat) {
    return Pass(Loaded().PQsendQueryParams, conn, command, nParams, paramTypes, paramValues,
                paramLengths, paramFormats, resultFormat);
}
PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
    return Pass(Loaded().PQsetNoticeProcessor, conn, proc, arg);
}
int PQsocket(const PGconn* conn) {
    return Pass(Loaded().PQsocket, conn);
}
ConnStatusType PQstatus(const PGconn* conn) {
    // Pass would return a value-initialised ConnStatusType, which is zero, and zero is
    // CONNECTION_OK in libpq's enum. So without libpq the status is answered here as
    // CONNECTION_BAD.
    if (Loaded().PQstatus == nullptr) {
        return CONNECTION_BAD;
    }
    return Loaded().PQstatus(conn);
}

#endif
