# A man page for every installed program, from page.1.in, gzipped as Debian
# installs them: build/man/NAME.1.gz, installed to share/man/man1.
#
# tarnwick_man_page(NAME SUMMARY text SYNOPSIS troff DESCRIPTION troff EXIT troff
#                   [FILES troff] [SEE_ALSO troff])
set(TARNWICK_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(TARNWICK_MAN_PAGES "")

function(tarnwick_man_page name)
  cmake_parse_arguments(MAN "" "SUMMARY;SYNOPSIS;DESCRIPTION;EXIT;FILES;SEE_ALSO" "" ${ARGN})
  set(MAN_NAME ${name})
  string(TOUPPER ${name} MAN_TITLE)
  if(NOT MAN_FILES)
    set(MAN_FILES "None of its own.")
  endif()
  if(NOT MAN_SEE_ALSO)
    set(MAN_SEE_ALSO [=[.BR tarnwick-suite (1)]=])
  endif()
  set(page ${TARNWICK_MAN_DIR}/${name}.1)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/man/page.1.in ${page} @ONLY)
  # -n: no name or time stamp in the archive, so the same page gives the same bytes.
  add_custom_command(OUTPUT ${page}.gz
    COMMAND gzip -9nc ${page} > ${page}.gz
    DEPENDS ${page}
    COMMENT "Compressing the man page of ${name}")
  set(TARNWICK_MAN_PAGES ${TARNWICK_MAN_PAGES} ${page}.gz PARENT_SCOPE)
endfunction()

# What every load-test program shares.
set(program_common [=[
.PP
Arguments are positional decimal integers: a missing one takes its default
and further ones are ignored. The servers' addresses are fixed:
localhost:9005 (a single server or the leader) and localhost:9006 (the
follower), and a server on another host is reached through a forwarded local
port. The program prints a banner, its progress, a summary and a last line
.BR "Verdict: " ...
on standard output, and messages that end it before its verdict go to standard
error.
.PP
It loads the client library
.BR libtarnwick-db-client.so.@revision@
from the installation's
.IR lib/tarnwick/client/rev@revision@ ,
or from a folder named first in
.BR LD_LIBRARY_PATH ,
which is how
.BR tarnwick-suite (1)
makes it judge another server through that server's own client library.]=])

function(tarnwick_program_man_page name revision)
  cmake_parse_arguments(MAN "" "SUMMARY;SYNOPSIS;DESCRIPTION;EXIT;FILES" "" ${ARGN})
  string(REPLACE "@revision@" ${revision} common "${program_common}")
  set(files "")
  if(MAN_FILES)
    set(files FILES "${MAN_FILES}")
  endif()
  tarnwick_man_page(${name} SUMMARY "${MAN_SUMMARY}" SYNOPSIS "${MAN_SYNOPSIS}"
    DESCRIPTION "${MAN_DESCRIPTION}\n${common}" EXIT "${MAN_EXIT}" ${files})
  set(TARNWICK_MAN_PAGES ${TARNWICK_MAN_PAGES} PARENT_SCOPE)
endfunction()

set(crash_log [=[
.I /tmp/tarnwick-loadtest-crash/inserted.log
\- the ids of the acknowledged inserts, one a line, written by
.B crash_inserter
and read by
.BR crash_verifier .]=])

tarnwick_program_man_page(integrity_check 1
  SUMMARY "check that documents evicted under a memory cap come back byte for byte"
  SYNOPSIS [=[[\fIdocCount\fR=10000] [\fIstabilizeSeconds\fR=3]]=]
  DESCRIPTION [=[Writes
.I docCount
documents into the collection "integrity" of a server with a small memory
cap (32 MB) from two writer threads while it samples the memory pressure,
lets the server settle, then reads every document back and compares it
with a freshly generated copy: documents written past the cap must come
back intact after eviction.]=]
  EXIT [=[0 PASS
.br
1 the connection failed
.br
2 FAIL, also when inserting failed.]=])

tarnwick_program_man_page(pinned_check 1
  SUMMARY "check that a pinned collection is never evicted under pressure"
  SYNOPSIS [=[[\fIdurationSeconds\fR=30] [\fIbulkWriters\fR=4] [\fIsettingsDocs\fR=200]]=]
  DESCRIPTION [=[Writes
.I settingsDocs
documents into the pinned collection "settings" and has
.I bulkWriters
threads fill the collection "bulk" for
.I durationSeconds
while it watches both: the pinned documents must never be evicted while bulk
is. The server must be started with the pinned configuration
.RI ( share/tarnwick/configs/config_pinned.json
for
.BR refserver ).]=]
  EXIT [=[0 PASS
.br
1 the connection or a setup check failed
.br
2 FAIL.]=]
  FILES [=[.I share/tarnwick/configs/config_pinned.json
under the installation's prefix
.RI ( /usr
for the Debian package) \- the pinned configuration of
.BR refserver .]=])

tarnwick_program_man_page(mixed_rw_check 2
  SUMMARY "check that reads stay fast and free of errors beside writers and eviction"
  SYNOPSIS [=[[\fIdurationSeconds\fR=30] [\fIwriterCount\fR=3] [\fIreaderCount\fR=5] [\fIdocSize\fR=2048]]=]
  DESCRIPTION [=[Runs
.I writerCount
writer and
.I readerCount
reader threads against the collection "mixed" for
.I durationSeconds
under a 32 MB cap and judges the reads: their 99th percentile latency must
stay below 1 s, without hard errors, and the writers must keep their rate.]=]
  EXIT [=[0 PASS
.br
1 the connection failed
.br
2 FAIL.]=])

tarnwick_program_man_page(crash_inserter 1
  SUMMARY "insert documents and log every acknowledged one while the server is killed"
  SYNOPSIS [=[[\fItargetDocs\fR=20000] [\fIwriterCount\fR=3] [\fIdocBytes\fR=1500]]=]
  DESCRIPTION [=[Inserts
.I targetDocs
documents of about
.I docBytes
bytes into the collection "crash" from
.I writerCount
threads and appends the id of every acknowledged insert to its log, so that
.BR crash_verifier (1)
can check after a crash of the server (SIGKILL mid-run, restart on the same
data) that every acknowledged insert survived.]=]
  EXIT [=[0 no insert failed
.br
1 the log file or the connection failed
.br
2 some inserts failed for
good (normal while the server is down).]=]
  FILES "${crash_log}")

tarnwick_program_man_page(crash_verifier 1
  SUMMARY "check that every insert logged before a crash survived it"
  SYNOPSIS [=[\fIlogged_ids_file\fR [\fIdoc_bytes_inner\fR=1500]]=]
  DESCRIPTION [=[Reads every id of
.I logged_ids_file
(the log of
.BR crash_inserter (1))
back from the restarted server and compares its content with a freshly
generated copy.
.I doc_bytes_inner
must be the inserter's
.IR docBytes .]=]
  EXIT [=[0 PASS
.br
1 usage, connection or log file failed
.br
2 FAIL.]=]
  FILES "${crash_log}")

tarnwick_program_man_page(replication_check 2
  SUMMARY "check that a follower receives every document, intact, in time"
  SYNOPSIS [=[[\fIdocs\fR=1000] [\fImaxWait\fR=30]]=]
  DESCRIPTION [=[Inserts
.I docs
documents into the collection "replica_test" on the leader (localhost:9005)
and waits up to
.I maxWait
seconds for all of them to arrive intact on the follower (localhost:9006).]=]
  EXIT [=[0 PASS
.br
1 the connection failed, no insert succeeded, or FAIL
.br
2 PARTIAL.]=])

tarnwick_program_man_page(replica_eviction_check 1
  SUMMARY "check that replication stays whole on a follower that must evict"
  SYNOPSIS [=[[\fIdocs\fR=5000] [\fIstabilize\fR=5]]=]
  DESCRIPTION [=[Inserts
.I docs
documents into the collection "replica_evict" on a leader with a 128 MB cap
(localhost:9005), waits
.I stabilize
seconds and reads them all from a follower with a 16 MB cap
(localhost:9006), which must evict and still return every document intact.
A follower that never had to evict gives INCONCLUSIVE.]=]
  EXIT [=[0 PASS
.br
1 the connection failed, or FAIL
.br
2 INCONCLUSIVE.]=])

tarnwick_program_man_page(multi_project_stress 2
  SUMMARY "check that projects stay isolated under load"
  SYNOPSIS [=[[\fIdurationSeconds\fR=20] [\fIwritersPerProject\fR=2] [\fIreadersPerProject\fR=3]]=]
  DESCRIPTION [=[Creates the projects alpha, beta and gamma and runs
.I writersPerProject
writers and
.I readersPerProject
readers in each for
.I durationSeconds
seconds: no read may find another project's document and the server must
take more than 600 inserts/s.]=]
  EXIT [=[0 PASS
.br
1 the connection failed, or FAIL.]=])

tarnwick_program_man_page(multi_project_replication_check 2
  SUMMARY "check that projects replicate complete, intact and isolated"
  SYNOPSIS [=[[\fIdocsPerProject\fR=100] [\fImaxWaitSeconds\fR=30]]=]
  DESCRIPTION [=[Inserts
.I docsPerProject
documents into each of the projects alpha, beta and gamma on the leader
(localhost:9005) and waits up to
.I maxWaitSeconds
per project for the follower (localhost:9006) to hold all of them, intact,
each in its own project only.]=]
  EXIT [=[0 PASS
.br
1 FAIL
.br
2 PARTIAL.]=])

tarnwick_man_page(refserver
  SUMMARY "reference tarnwick database server, with faults to switch on"
  SYNOPSIS [=[[\fB\-\-listen\fR \fIHOST:PORT\fR] [\fB\-\-data\-dir\fR \fIDIR\fR] [\fB\-\-memory\-cap\-mb\fR \fIN\fR] [\fB\-\-config\fR \fIFILE\fR] [\fIOPTION\fR]...]=]
  DESCRIPTION [=[A document database server that keeps the promises the load-test programs
check: documents evicted under its memory cap are paged back in intact,
pinned collections stay in memory, acknowledged inserts are durable, and a
follower
.RB ( \-\-follow )
replicates its leader. Each
.B \-\-fault
breaks one promise on purpose, so that every program is seen to fail on the
fault it exists to catch.
.B "refserver \-\-help"
lists every option and fault.]=]
  EXIT [=[0 after SIGTERM or SIGINT
.br
non-zero on bad options or when its data cannot be opened.]=]
  FILES [=[.I share/tarnwick/configs/config_pinned.json
under the installation's prefix
.RI ( /usr
for the Debian package) \- the configuration that pins the collection "settings".]=])

tarnwick_man_page(tarnwick_probe
  SUMMARY "read a server's memory, or this machine's call ceiling, through the client library"
  SYNOPSIS [=[\fIHOST:PORT\fR [\fB\-\-ceiling\fR \fITHREADS\fR]]=]
  DESCRIPTION [=[Used by
.BR tarnwick-suite (1)
to ask a server itself for evidence: with an address alone it prints the
server's memory statistics, and with
.B \-\-ceiling
it measures the calls per second that
.I THREADS
callers reach on this machine. It loads the revision-2 client library as the
programs do.]=]
  EXIT [=[0 success
.br
1 the server could not be asked
.br
2 bad arguments.]=])

tarnwick_man_page(tarnwick_latency_probe
  SUMMARY "measure a server's read latency from each call's due time, on a fixed schedule"
  SYNOPSIS [=[\fIHOST:PORT\fR [\fB\-\-rate\fR \fIN\fR] [\fB\-\-duration\fR \fIS\fR] [\fB\-\-senders\fR \fIN\fR]
[\fB\-\-stall\-bound\fR \fIMS\fR] [\fB\-\-p99\-bound\fR \fIMS\fR] [\fB\-\-timeline\fR \fIFILE\fR]]=]
  DESCRIPTION [=[The open-loop probe that
.BR tarnwick-suite (1)
runs beside a program. It reads one small document of its own (collection
tarnwick_probe) on a fixed schedule of
.B \-\-rate
reads per second (default 100) over
.B \-\-senders
threads (default 4), each with its own client, for
.B \-\-duration
seconds (0, the default: until SIGTERM or SIGINT). Every read is measured from
the moment it was due, not from when it was sent, so a server that stalls
shows the whole stall (the intended-time latency). A read not answered
.B \-\-stall\-bound
ms after it was due (default 200) is late; late reads that overlap make one
stall, said to be on the server when a read of it waited on the server, or
the probe's own lateness when none did. The judgement holds the
intended-time p99 to
.B \-\-p99\-bound
ms (default 1000) and is
.B probeLate
when the probe could not keep its schedule (its own lag p99 above its limit):
a busy machine, no finding against the server.
.PP
It prints one "key: value" line each: the calls due, answered, failed and
unanswered; the intended-time and plain latency percentiles; the probe's own
lag; each stall; the timeline of the highest intended-time latency per
bucket (or writes it to
.B \-\-timeline
.IR FILE );
the bound, the judgement (withinBound, serverTooSlow, probeLate, noEvidence)
and the finding in words.
.B \-\-help
prints every key. It loads the revision-2 client library as the programs do.]=]
  EXIT [=[0 after a run
.br
1 the server could not be reached
.br
2 bad arguments.]=])

tarnwick_man_page(tarnwick-client-check
  SUMMARY "check a client library against the client contract through a running server"
  SYNOPSIS [=[(\fB\-\-library\-dir\fR \fIDIR\fR... | \fB\-\-target\fR \fINAME\fR|\fIFILE\fR) \fB\-\-address\fR \fIHOST:PORT\fR [\fB\-\-follower\fR \fIHOST:PORT\fR]]=]
  DESCRIPTION [=[Loads
.B libtarnwick-db-client.so.1
and
.B .so.2
from the first of the folders that has each (or from a target's
clientLibraryDirs) and checks each rule of the client contract through the
server at
.IR HOST:PORT :
one line a rule, PASS, FAIL with the call, what came back and what the rule
expects, or SKIP with the reason. The rules of a follower are checked with
.BR \-\-follower .
It writes only into collections named contract_ and a random suffix in the
project "default".
.BR tarnwick-suite (1)
runs it before the programs on a client library it did not build.]=]
  EXIT [=[0 every rule checked holds
.br
1 some do not
.br
2 it could not check.]=]
  FILES [=[.I share/doc/tarnwick-suite/client-contract.md
under the installation's prefix \- the rules, who relies on each and why;
.I include/tarnwick/client.h
and
.I include/tarnwick/client_common/
\- what a client library compiles against.]=])

tarnwick_man_page(tarnwick-suite
  SUMMARY "run the tarnwick load-test programs against a server and judge it"
  SYNOPSIS [=[[\fB\-\-target\fR \fINAME\fR|\fIFILE\fR] [\fB\-\-quick\fR] [\fB\-\-only\fR \fIPROGRAM\fR[,...]] [\fB\-\-fault\-matrix\fR] [\fB\-\-nemesis\-matrix\fR] [\fB\-\-results\fR \fIDIR\fR] ...]=]
  DESCRIPTION [=[Starts the servers of a target (by default
.BR refserver ,
.B "\-\-target redis"
judges Redis), runs the nine load-test programs against them with the
settings each promise needs, prints a verdict table and writes a run folder
.I results/run\-TIME\-PID
under the current folder (or under
.BR \-\-results ),
with report.html, report.json and junit.xml.
.B "tarnwick-suite \-\-help"
describes every option.
.PP
A target name is a file of the installation's
.I share/tarnwick/targets
folder, and a path names any target file. In a target file,
.B {bin}
is the folder of the programs,
.B {libDir}
the folder of the client library folders
.RI ( client/rev1 ,
.IR backends/redis/rev1 ,
\&...) and
.B {shareDir}
the folder of
.I targets/
and
.IR configs/ .
.SH ENVIRONMENT
.TP
.B TARNWICK_SHARE_DIR
the folder of
.I targets/
and
.I configs/
in place of the installation's.]=]
  EXIT [=[0 every program ended as expected
.br
1 some did not
.br
2 bad arguments or target file
.br
3 every program that ran ended as expected, but some were skipped
.br
130 interrupted.]=]
  FILES [=[.I share/tarnwick/targets/*.json
under the installation's prefix
.RI ( /usr
for the Debian package) \- the targets
.B \-\-target
names.]=]
  SEE_ALSO [=[.BR refserver (1),
.BR integrity_check (1),
.BR pinned_check (1),
.BR mixed_rw_check (1),
.BR crash_inserter (1),
.BR crash_verifier (1),
.BR replication_check (1),
.BR replica_eviction_check (1),
.BR multi_project_stress (1),
.BR multi_project_replication_check (1),
.BR tarnwick_probe (1),
.BR tarnwick-client-check (1)]=])

add_custom_target(tarnwick_man_pages ALL DEPENDS ${TARNWICK_MAN_PAGES})
install(FILES ${TARNWICK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
