#!/usr/bin/env python3
"""The daemon as `make run` starts it, called by an independent client.

The client is Debian's python3-grpcio with stubs that protoc and grpc_python_plugin generate at
test time from the repository's schema files; none of the daemon's own code is on the client
side. The daemon runs the example configuration (examples/local.yaml) on a free loopback port.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def generate_stubs(source_root, out_dir):
    protos = []
    for base, _, files in os.walk(os.path.join(source_root, "marrowgate")):
        protos += [os.path.relpath(os.path.join(base, f), source_root)
                   for f in files if f.endswith(".proto")]
    subprocess.run(["protoc", "-I", source_root, "--python_out", out_dir] + sorted(protos),
                   check=True)
    subprocess.run(["protoc", "-I", source_root, "--grpc_out", out_dir,
                    "--plugin=protoc-gen-grpc=" + shutil.which("grpc_python_plugin"),
                    "marrowgate/daemon/v2/store_daemon.proto"], check=True)
    for base, dirs, _ in os.walk(out_dir):  # packages for the generated modules
        for d in dirs:
            open(os.path.join(base, d, "__init__.py"), "a").close()


class DaemonApiClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="mg-api-client-")
        stubs = os.path.join(cls.tmp, "stubs")
        os.makedirs(stubs)
        generate_stubs(ARGS.source, stubs)
        sys.path.insert(0, stubs)
        import grpc
        from marrowgate.daemon.v2 import store_daemon_pb2, store_daemon_pb2_grpc
        cls.grpc = grpc
        cls.pb = store_daemon_pb2

        with open(os.path.join(ARGS.source, "examples", "local.yaml")) as f:
            example = f.read()
        cls.daemon = None
        for _ in range(3):  # the free port may be taken before the daemon binds it
            port = free_port()
            config = os.path.join(cls.tmp, "local.yaml")
            storage = os.path.join(cls.tmp, "storage")  # the example's trusted disk root
            os.makedirs(storage, exist_ok=True)
            text = re.sub(r"port: 50051", "port: %d" % port, example, count=1)
            text = re.sub(r"storage_path: \S+", "storage_path: " + storage, text, count=1)
            with open(config, "w") as f:
                f.write(text)
            log_path = os.path.join(cls.tmp, "daemon.log")
            env = dict(os.environ, MARROWGATE_HOME=os.path.join(cls.tmp, "home"),
                       MARROWGATE_CUDA_BACKEND="fake")
            env.setdefault("TEST_TMPDIR", cls.tmp)
            env.pop("MARROWGATE_INSTANCE", None)
            cls.log = open(log_path, "w")
            daemon = subprocess.Popen([ARGS.daemon, "--config=" + config], env=env,
                                      stdout=cls.log, stderr=subprocess.STDOUT)
            if cls.wait_for_line(log_path, daemon, "marrowgate-daemon listening on"):
                cls.daemon = daemon
                break
            daemon.kill()
            daemon.wait()
            cls.log.close()
        if cls.daemon is None:
            raise RuntimeError("daemon did not start:\n" + open(log_path).read())
        cls.channel = grpc.insecure_channel("127.0.0.1:%d" % port)
        cls.stub = store_daemon_pb2_grpc.StoreDaemonServiceStub(cls.channel)

    @staticmethod
    def wait_for_line(path, process, needle, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(path) as f:
                if needle in f.read():
                    return True
            if process.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    @classmethod
    def tearDownClass(cls):
        if cls.daemon is not None:
            cls.channel.close()
            cls.daemon.send_signal(signal.SIGTERM)
            try:
                rc = cls.daemon.wait(timeout=60)
            except subprocess.TimeoutExpired:
                cls.daemon.kill()
                rc = cls.daemon.wait()
            cls.log.close()
            if rc != 0:
                print(open(os.path.join(cls.tmp, "daemon.log")).read(), file=sys.stderr)
            assert rc == 0, "daemon exit status %d" % rc
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, method, request):
        return getattr(self.stub, method)(request, timeout=10)

    def test_server_config(self):
        deadline = time.monotonic() + 30
        config = self.call("GetServerConfig", self.pb.GetServerConfigRequest())
        while (config.startup_phase != self.pb.DAEMON_STARTUP_PHASE_READY
               and time.monotonic() < deadline):
            self.assertEqual(config.startup_phase, self.pb.DAEMON_STARTUP_PHASE_LISTENING)
            time.sleep(0.1)
            config = self.call("GetServerConfig", self.pb.GetServerConfigRequest())
        self.assertEqual(config.startup_phase, self.pb.DAEMON_STARTUP_PHASE_READY)
        self.assertEqual(config.source_bound_capability_flags, 7)
        self.assertEqual(config.source_bound_contract_version, 4)
        self.assertTrue(config.local_handle_socket_path.endswith(".sock"),
                        config.local_handle_socket_path)
        self.assertEqual(config.artifact_chunk_bytes, 16 * 1024 * 1024)

    def test_loaded_replicas_of_an_empty_daemon(self):
        page = self.call("GetLoadedReplicas", self.pb.GetLoadedReplicasRequest())
        self.assertEqual(len(page.replicas), 0)
        self.assertTrue(page.page_info.HasField("total_size"))
        self.assertEqual(page.page_info.total_size, 0)
        self.assertTrue(page.page_info.HasField("next_page_token"))
        self.assertEqual(page.page_info.next_page_token, "")

    def test_worker_status_epochs(self):
        first = self.call("GetWorkerStatus", self.pb.GetWorkerStatusRequest())
        second = self.call("GetWorkerStatus", self.pb.GetWorkerStatusRequest())
        self.assertEqual(first.cache_epoch, 1)
        self.assertEqual(second.cache_epoch, 2)
        self.assertNotEqual(first.daemon_id, "")
        self.assertTrue(first.is_healthy)
        self.assertFalse(first.is_registered)
        self.assertEqual(first.freshness_state, "current")
        self.assertEqual(first.mem_pool_total_size, 32 * 1024 * 1024)  # the engine's pool
        self.assertEqual(first.mem_pool_available_size, 32 * 1024 * 1024)

    def test_detailed_status(self):
        status = self.call("GetDetailedStatus", self.pb.GetDetailedStatusRequest())
        self.assertTrue(status.is_healthy)
        self.assertFalse(status.is_shutting_down)
        self.assertEqual(status.total_replicas_loaded, 0)
        self.assertEqual(len(status.cpu_replicas), 0)
        # The store engine's pinned pool (the example's engine class: 8 slices of 4 MiB), all
        # of it free while nothing is loaded.
        pool = status.memory_pool_info
        self.assertEqual(pool.total_size_bytes, 32 * 1024 * 1024)
        self.assertEqual(pool.chunk_size_bytes, 4 * 1024 * 1024)
        self.assertEqual(pool.available_bytes, pool.total_size_bytes)
        self.assertEqual(pool.allocated_bytes, 0)

    def test_later_wave_call_is_unimplemented(self):
        with self.assertRaises(self.grpc.RpcError) as raised:
            self.call("MaterializeIntoTarget", self.pb.MaterializeIntoTargetRequest())
        self.assertEqual(raised.exception.code(), self.grpc.StatusCode.UNIMPLEMENTED)

    def test_materialize_replica_without_an_artifact_is_refused(self):
        with self.assertRaises(self.grpc.RpcError) as raised:
            self.call("MaterializeReplica", self.pb.MaterializeReplicaRequest())
        self.assertEqual(raised.exception.code(), self.grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(raised.exception.details(), "selection.artifact_id is required")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
