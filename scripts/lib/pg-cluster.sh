# shellcheck shell=bash
# A PostgreSQL 15 cluster of the scripts' own, from Debian's postgresql package, for the checks of
# the records that a Windows build under Wine delivers: source this file, then
#   start_pg_cluster            a new cluster in a new folder pg_folder of the temporary folder
#                               (initdb as the postgres account), its socket there, listening on 127.0.0.1 only, encrypted connections
#                               only from there (a certificate made for the run), and a role
#                               pg_role with the password pg_password, which owns the database
#                               pg_database; sets pg_port
#   stop_pg_cluster / restart_pg_cluster   stop the server (fast), start it again
#   pg_query SQL                SQL as the postgres account over the socket: the rows, unaligned
#   end_pg_cluster              stops the server and removes its folder
pg_bin=${STB_PG_BIN:-/usr/lib/postgresql/15/bin}

pg_as_postgres() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# A TCP port that nothing on this machine listens on now.
pg_free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    echo "$port"
}

start_pg_cluster() {
    pg_folder=$(mktemp -d "${TMPDIR:-/tmp}/stb-pg-XXXXXX")
    if [ "$(id -u)" -eq 0 ]; then
        chown postgres: "$pg_folder"
    fi
    pg_port=$(pg_free_port)
    pg_role=station
    pg_database=workshop
    pg_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    pg_as_postgres "$pg_bin/initdb" -D "$pg_folder/data" -A trust -U postgres -E UTF8 \
        --locale=C.UTF-8 --no-sync --no-instructions >"$pg_folder/initdb.log" 2>&1 || {
        cat "$pg_folder/initdb.log" >&2
        return 1
    }
    # A certificate of its own for the server: the client asks for encryption (sslmode=require),
    # not for a known authority.
    pg_as_postgres openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
        -keyout "$pg_folder/data/server.key" -out "$pg_folder/data/server.crt" >/dev/null 2>&1
    pg_as_postgres chmod 600 "$pg_folder/data/server.key"
    pg_as_postgres tee -a "$pg_folder/data/postgresql.conf" >/dev/null <<EOF
unix_socket_directories = '$pg_folder'
listen_addresses = '127.0.0.1'
port = $pg_port
ssl = on
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
    # The socket for the scripts, as postgres; TCP only encrypted, with the role's password.
    printf '%s\n' "local all postgres trust" \
        "hostssl all all 127.0.0.1/32 scram-sha-256" \
        "hostnossl all all 127.0.0.1/32 reject" |
        pg_as_postgres tee "$pg_folder/data/pg_hba.conf" >/dev/null
    restart_pg_cluster || return 1
    pg_query_database=postgres pg_query "CREATE ROLE $pg_role LOGIN PASSWORD '$pg_password'" >/dev/null &&
        pg_query_database=postgres pg_query "CREATE DATABASE $pg_database OWNER $pg_role" >/dev/null
}

restart_pg_cluster() {
    pg_as_postgres "$pg_bin/pg_ctl" -D "$pg_folder/data" -l "$pg_folder/server.log" -w -t 60 \
        start >/dev/null || {
        cat "$pg_folder/server.log" >&2
        return 1
    }
}

stop_pg_cluster() {
    pg_as_postgres "$pg_bin/pg_ctl" -D "$pg_folder/data" -m fast -w -t 60 stop >/dev/null
}

pg_query() {
    pg_as_postgres "$pg_bin/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$pg_folder" -p "$pg_port" \
        -U postgres -d "${pg_query_database:-$pg_database}" -c "$1"
}

end_pg_cluster() {
    [ -n "${pg_folder:-}" ] || return 0
    stop_pg_cluster 2>/dev/null || true
    rm -rf "$pg_folder"
    pg_folder=
}
