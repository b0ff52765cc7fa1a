// Wire protocol between the client library and a database server: Thrift's
// binary protocol over framed transport, one connection per client.
// Documents travel as JSON text so that a body comes back byte for byte.
// Every request names its project; an empty project means "default".
namespace cpp tarnwick.wire

// Every refusal: a canonical status code (the numbers gRPC gives them, so
// that "RESOURCE_EXHAUSTED: memory cap reached" reads the same on every
// server) and the server's message.
exception Failure {
  1: i32 code
  2: string message
}

struct PingReply {
  1: string instanceId  // random per server process; lets a follower spot itself
  2: bool follower
}

struct CreateCollectionRequest {
  1: string project
  2: string name
  3: i64 expectedDocuments  // sizing hint, may be ignored
  4: bool pinned
  5: i64 ttlSeconds         // only 0 (no expiry) is supported
  6: i64 flags              // reserved, must be 0
}

// The fields a caller fills in are binary, which the server checks itself
// (names, ids, JSON text), so that a request with a byte that is not UTF-8 is
// answered as what it is.
struct WriteRequest {
  1: binary project
  2: binary collection
  3: binary id
  4: binary document  // JSON object text
  5: i64 ttlSeconds
  6: binary traceTag  // echoed into the server log when the write fails
}

struct GetRequest {
  1: binary project
  2: binary collection
  3: binary id
}
struct GetReply {
  1: bool found
  2: binary document
}

struct CollectionStats {
  1: string name
  2: i64 documentCount     // resident documents
  3: i64 residentBytes
  4: i64 evictedStubCount
  5: string residency      // "pinned" or "evictable"
}
struct MemoryStatsReply {
  1: i64 residentBytes
  2: i64 capBytes
  3: i32 pressurePercent
  4: string pressureLevel
  5: list<CollectionStats> collections
}

// Replication: a follower asks again and again for the changes after the
// last it received, in sequence order, first what is stored, then new
// commits; a leader with nothing newer waits up to waitMs for a commit.
enum ChangeKind {
  PROJECT = 0
  COLLECTION = 1
  DOCUMENT = 2
}
struct Change {
  1: ChangeKind kind
  2: i64 sequence
  3: string project
  4: string collection
  5: string id
  6: binary document
  7: bool pinned
}

service Database {
  PingReply ping() throws (1: Failure failure)
  bool createProject(1: string name) throws (1: Failure failure)
  bool createCollection(1: CreateCollectionRequest request) throws (1: Failure failure)
  list<string> listCollections(1: string project) throws (1: Failure failure)
  i64 insert(1: WriteRequest request) throws (1: Failure failure)
  i64 upsert(1: WriteRequest request) throws (1: Failure failure)
  GetReply get(1: GetRequest request) throws (1: Failure failure)
  MemoryStatsReply getMemoryStats(1: string project) throws (1: Failure failure)
  list<Change> replicate(1: i64 afterSequence, 2: string followerId, 3: i32 waitMs) throws (1: Failure failure)
}
