#pragma once

#include <string>

// libpq, the PostgreSQL client library, as the records and the live view use it.
//
// On Linux the program does not link libpq: it loads libpq.so.5 the first time a connection
// string is judged (ConnInfoProblem), that is only where records go to a database. libpq and the
// twenty libraries it needs (TLS, Kerberos, LDAP) would otherwise be loaded and relocated by every
// run, a station's runs among them, none of which speaks to a database: about 0.9 MiB of private
// memory and a third of a run's start-up each. The functions of libpq-fe.h that the program calls
// are defined in Libpq.cpp and pass on to the library once it is loaded. On Windows libpq.dll is
// linked as before.
namespace records {

// Why libpq cannot be used here (it could not be loaded, or lacks a function), in one sentence;
// empty once it is loaded. Loads it on the first call; later calls only tell.
std::string LibpqProblem();

}  // namespace records
