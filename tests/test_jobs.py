"""Network-scale jobs: a job over a small network gives, series by series and bit for bit, what a
script gets by fetching each whole series, filtering it and resampling it; the same on a
distributed cluster, after a killed worker and after a killed driver."""

from __future__ import annotations

import gzip
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

jobs = pytest.importorskip("lumoreq.jobs")
# the submodules whose private names the tests use or patch (a patch goes where the name is used)
from lumoreq.jobs import chunk as jobs_chunk  # noqa: E402
from lumoreq.jobs import dataset as jobs_dataset  # noqa: E402
from lumoreq.jobs import engine as jobs_engine  # noqa: E402
from lumoreq.jobs import tasks as jobs_tasks  # noqa: E402

STATION = "昌平台"  # one station: four strain and two tilt series of minute data
START, END = "2024-01-01", "2024-02-29"
HAMPEL = (15, 5.0)
RESAMPLE = ("h", "mean")
# the series whose last January day is replaced by a NULLALL row
NULL_SERIES = ("11012", "1", "2311")


@pytest.fixture(scope="session")
def jobs_db(tmp_path_factory):
    """Two months of minute data for the six series of one station, a NULLALL day at the end
    of January in one of them."""
    import duckdb

    from lumoreq import sample

    path = tmp_path_factory.mktemp("jobs") / "network.duckdb"
    sample.build(path, days=60, minute_days=60, second_days=0, minute_series=6, catalogue=False)
    con = duckdb.connect(str(path))
    try:
        station, point, item = NULL_SERIES
        where = "WHERE STATIONID = ? AND POINTID = ? AND ITEMID = ? AND STARTDATE = TIMESTAMP '2024-01-31 00:00:00'"
        con.execute(f"UPDATE ZODUZA.DYU_01_231 SET OBSVALUE = ? {where}",
                    [gzip.compress(b"NULLALL"), int(station), point, item])
        con.execute(f"UPDATE ZODUZA.DYS_01_231 SET OBSVALUE = 'NULLALL' {where}", [int(station), point, item])
        con.execute("CHECKPOINT")
    finally:
        con.close()
    return path


def reference_series(db, hampel=HAMPEL, resample=RESAMPLE):
    """Each whole series fetched, filtered and resampled as a script does it: {key: table}."""
    from lumoreq import fetching, refinery, sample

    conn = sample.connect(db, read_only=True)
    try:
        df = fetching.fetching_data(conn, START.replace("-", ""), END.replace("-", ""), "全部", STATION, "分钟值",
                                    "预处理库", gzip_flag=True)
    finally:
        conn.close()
    result = {}
    for key, series in df.groupby(["STATIONID", "POINTID", "ITEMID"], sort=True):
        table = refinery.filter_with_fast_mad(series, *hampel) if hampel else series
        if resample:
            table = refinery.resample_timeseries_data(table.reset_index(), *resample).set_index("STARTDATE")
        result[tuple(str(k) for k in key)] = table
    return result


def assert_same_series(got: pd.DataFrame, want: pd.DataFrame):
    assert list(got.index) == list(want.index)
    assert got.index.name == "STARTDATE"
    a, b = got["OBSVALUE"].to_numpy(), want["OBSVALUE"].to_numpy()
    assert a.dtype == b.dtype
    assert np.array_equal(a.view(np.uint8), b.view(np.uint8))  # bit for bit, NaN included
    for column in ("STATIONID", "POINTID", "ITEMID"):
        assert list(got[column]) == [str(v) for v in want[column]]


def job_plan(db):
    return jobs.plan(db, START, END, station=STATION, chunk="month")


@pytest.fixture(scope="session")
def finished_job(jobs_db, tmp_path_factory):
    """The job run once on the local threaded scheduler, two workers, one database query at a time."""
    import logging

    out = tmp_path_factory.mktemp("job") / "out"
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    keep = Keep(level=logging.WARNING)
    logging.getLogger().addHandler(keep)
    try:
        summary = jobs.run(job_plan(jobs_db), out, hampel=HAMPEL, resample=RESAMPLE, workers=2, db_concurrency=1,
                           progress=False)
    finally:
        logging.getLogger().removeHandler(keep)
    return out, summary, seen


# ---------------------------------------------------------------------------------------------
# The halo: chunked filtering equals whole-series filtering
# ---------------------------------------------------------------------------------------------


def _fake_fetch(frame):
    def fetch(conn, spec, first, last):
        return frame[(frame.index >= first) & (frame.index < last + pd.Timedelta(days=1))]

    return fetch


def _minute_frame(values, start="2024-01-01"):
    index = pd.date_range(start, periods=len(values), freq="min", name="STARTDATE")
    return pd.DataFrame({"OBSVALUE": np.asarray(values, dtype=np.float32), "STATIONID": "1", "POINTID": "1",
                         "ITEMID": "2311"}, index=index)


def _chunked(frame, monkeypatch, window, days, resample=None):
    """The chunks of ``frame`` (``days`` per chunk) processed one by one, concatenated."""
    from lumoreq import refinery  # noqa: F401

    monkeypatch.setattr(jobs_chunk, "_fetch_series", _fake_fetch(frame))
    first, end = frame.index[0].normalize(), frame.index[-1].normalize() + pd.Timedelta(days=1)
    selection = {"start": f"{first:%Y-%m-%d}", "end": f"{end - pd.Timedelta(days=1):%Y-%m-%d}",
                 "rate_seconds": 60, "kind": "预处理库", "rate": "分钟值"}
    pieces = []
    a = first
    while a < end:
        b = min(end, a + pd.Timedelta(days=days))
        spec = {"selection": selection, "hampel": (window, 3.0), "resample": resample, "station": "1", "point": "1",
                "item": "2311", "first": f"{a:%Y-%m-%d}", "last": f"{b - pd.Timedelta(days=1):%Y-%m-%d}"}
        table, _ = jobs_chunk._process(spec, jobs_chunk._fetch_with_halo(None, spec, a, b, []))
        pieces.append(table)
        a = b
    return pd.concat([p for p in pieces if len(p)])


def test_chunked_filter_equals_whole_series_whatever_the_gaps(monkeypatch):
    from lumoreq import refinery

    rng = np.random.default_rng(7)
    for trial in range(6):
        n = 4 * 1440
        values = np.cumsum(rng.normal(0, 1, n)) + rng.normal(0, 0.2, n)
        values[rng.random(n) < 0.002] += 50  # spikes
        # long gaps that swallow day edges, a gap at the very start in some trials
        for _ in range(3):
            a = int(rng.integers(0, n))
            values[a : a + int(rng.integers(1, 1600))] = np.nan
        if trial % 2:
            values[: int(rng.integers(1, 2000))] = np.nan
        frame = _minute_frame(values)
        window = int(rng.choice([5, 15, 60, 121]))
        whole = refinery.filter_with_fast_mad(frame, window, 3.0)
        got = _chunked(frame, monkeypatch, window, days=1)
        assert_same_series(got, whole)


def test_a_fixed_halo_of_half_a_window_is_not_enough(monkeypatch):
    """A whole missing day before a chunk: the chunk's first samples are judged by the window
    before the gap, which a halo of window // 2 never sees."""
    from lumoreq import refinery

    day = 1440
    values = np.concatenate([np.full(day, 20.0), np.full(day, np.nan), np.full(day, 10.0)])
    values += np.random.default_rng(1).normal(0, 0.01, values.size)
    frame = _minute_frame(values)
    whole = refinery.filter_with_fast_mad(frame, 15, 3.0)
    fixed = refinery.filter_with_fast_mad(frame.iloc[2 * day - 7 :], 15, 3.0).iloc[7:]
    assert not np.array_equal(fixed["OBSVALUE"].to_numpy()[:8], whole["OBSVALUE"].to_numpy()[2 * day : 2 * day + 8])
    got = _chunked(frame, monkeypatch, 15, days=1)
    assert_same_series(got, whole)


def test_chunked_resampling_keeps_the_bins_of_the_whole_series(monkeypatch):
    from lumoreq import refinery

    values = np.random.default_rng(3).normal(0, 1, 5 * 1440)
    values[5000:5100] = np.nan  # real series have gaps (the means are then float32, as the parts always are)
    frame = _minute_frame(values)
    # a day without any row inside the series, and a series that starts mid-day
    frame = frame[(frame.index < "2024-01-03") | (frame.index >= "2024-01-04")].iloc[600:]
    for agg in ("mean", "sum"):
        whole = refinery.resample_timeseries_data(refinery.filter_with_fast_mad(frame, 15, 3.0).reset_index(),
                                                  "h", agg).set_index("STARTDATE")
        got = _chunked(frame, monkeypatch, 15, days=1, resample=("h", agg))
        assert_same_series(got, whole)


def test_rules_that_do_not_divide_the_chunks_are_refused(jobs_db):
    with pytest.raises(ValueError, match="does not divide"):
        jobs.plan(jobs_db, START, END, station=STATION, chunk="month", resample="W")
    with pytest.raises(ValueError, match="does not divide"):
        jobs.plan(jobs_db, START, END, station=STATION, chunk="day", resample="7h")
    # one chunk has no inner edge, but bins that do not divide a day start at the midnight of
    # each series' first sample in a whole-series run: refused too
    with pytest.raises(ValueError, match="does not divide a day"):
        jobs.plan(jobs_db, START, END, station=STATION, chunk="year", resample="7h")
    p = jobs.plan(jobs_db, START, END, station=STATION, chunk="month", resample="30min:max")
    with pytest.raises(ValueError, match="does not divide"):
        jobs.run(p, "unused", resample=("13h", "mean"), progress=False)
    with pytest.raises(ValueError, match="aggregation"):
        jobs.run(p, "unused", resample=("h", "avg"), progress=False)
    assert not Path("unused").exists()


# ---------------------------------------------------------------------------------------------
# Plans
# ---------------------------------------------------------------------------------------------


def test_plan_is_a_deterministic_table_and_round_trips_json(jobs_db, tmp_path, monkeypatch):
    p = job_plan(jobs_db)
    assert len(p.series) == 6 and len(p) == 12  # six series, two months
    assert {(t.first, t.last) for t in p} == {("2024-01-01", "2024-01-31"), ("2024-02-01", "2024-02-29")}
    assert job_plan(jobs_db).to_json() == p.to_json()
    monkeypatch.chdir(jobs_db.parent)  # a relative path is made absolute: workers have their own
    assert jobs.plan(jobs_db.name, START, END, station=STATION).source == str(jobs_db.resolve())
    # the packed tables are seen at planning, so no fetch has to guess (and warn)
    assert p.selection["gzip_methods"] == ["221", "231"]
    assert jobs.plan(jobs_db, START, END, station=STATION, kind="原始库").selection["gzip_methods"] == []
    text = str(p)
    assert "12 tasks" in text and "昌平台" in text and "2024-02-29" in text
    p.save(tmp_path / "plan.json")
    assert jobs.Plan.load(tmp_path / "plan.json") == p
    # a URL's password is never written
    secret = jobs.Plan("postgresql://analyst:s3cret@localhost/net", p.selection, list(p.tasks), p.methods,
                       p.stations, p.items)
    secret.save(tmp_path / "secret.json")
    assert "s3cret" not in (tmp_path / "secret.json").read_text(encoding="utf-8")
    assert "s3cret" not in str(secret)
    loaded = jobs.Plan.load(tmp_path / "secret.json", source="postgresql://analyst:s3cret@localhost/net")
    assert loaded.source.endswith("@localhost/net") and "s3cret" in loaded.source


# ---------------------------------------------------------------------------------------------
# The whole job
# ---------------------------------------------------------------------------------------------


def test_job_equals_whole_series_processing(jobs_db, finished_job):
    out, summary = finished_job[:2]
    assert not [m for m in finished_job[2] if "gzip" in m]  # nothing to warn about
    assert summary.ok and summary.done == 12 and summary.skipped == 0, str(summary)
    reference = reference_series(jobs_db)
    assert len(reference) == 6
    for (station, point, item), want in reference.items():
        got = jobs.read(out, station=station, point=point, item=item)
        assert_same_series(got, want)
    # the NULLALL day at the end of January is there (all NaN) and the series goes on after it
    null_day = jobs.read(out, station=NULL_SERIES[0], point=NULL_SERIES[1], item=NULL_SERIES[2],
                         start="2024-01-31", end="2024-01-31")
    assert len(null_day) == 24 and null_day["OBSVALUE"].isna().all()
    # the table's files in the Hive layout, one part per series and month
    parts = [p.relative_to(out).as_posix() for p in jobs_dataset.parts(out)]
    assert len(parts) == 12 and all(p.startswith("data/ITEMID=") for p in parts)
    assert "2311/11012/1/2024-02-01_2024-02-29" in {jobs_dataset.task_key(p) for p in parts}
    whole = jobs.read(out)
    assert len(whole) == sum(len(t) for t in reference.values())
    assert all(isinstance(v, str) for v in whole["STATIONID"].head())


def test_run_record_and_database_cap(finished_job):
    out = finished_job[0]
    state = json.loads((out / "run.json").read_text(encoding="utf-8"))
    records = list(state["tasks"].values())
    assert len(records) == 12 and all(r["error"] is None for r in records)
    assert sum(r["samples"] for r in records) == 6 * 60 * 1440
    assert all(r["bytes"] > 0 and r["seconds"] > 0 for r in records)
    assert any(r["replaced"] > 0 for r in records) and any(r["nan"] >= 1440 for r in records)
    # db_concurrency=1: no two query intervals overlap, though two workers ran
    intervals = sorted((r["query_start"], r["query_end"]) for r in records)
    assert all(end >= start for start, end in intervals)
    assert all(b[0] >= a[1] for a, b in zip(intervals, intervals[1:]))


def _max_overlap(intervals):
    events = sorted([(s, 1) for s, _ in intervals] + [(e, -1) for _, e in intervals], key=lambda x: (x[0], x[1]))
    depth = best = 0
    for _, step in events:
        depth += step
        best = max(best, depth)
    return best


def test_dataset_readers_agree(finished_job):
    """DuckDB, pyarrow and Dask read the table's current version, keys as text."""
    import duckdb
    import pyarrow as pa
    from deltalake import DeltaTable

    out = finished_job[0]
    ours = jobs.read(out)
    dataset = DeltaTable(out / "data").to_pyarrow_dataset()
    rows = duckdb.sql("SELECT ITEMID, STATIONID, POINTID, count(*) AS n, count(OBSVALUE) AS present FROM dataset "
                      "GROUP BY ALL ORDER BY ALL").fetchall()
    want = ours.groupby(["ITEMID", "STATIONID", "POINTID"])["OBSVALUE"].agg(["size", "count"]).reset_index()
    assert rows == [tuple(r) for r in want.itertuples(index=False)]
    table = DeltaTable(out / "data").to_pyarrow_table()
    assert table.num_rows == len(ours)
    assert table.schema.field("STATIONID").type in (pa.string(), pa.large_string(), pa.string_view())
    lazy = jobs.read(out, item="2311", lazy=True)
    assert lazy.npartitions == 2
    assert_same_series(lazy.compute(), jobs.read(out, item="2311"))
    # an empty selection keeps the table's types, eager and lazy alike
    for empty in (jobs.read(out, station="nowhere"), jobs.read(out, station="nowhere", lazy=True).compute()):
        assert len(empty) == 0 and list(empty.dtypes) == list(ours.dtypes)
        assert empty.index.dtype == ours.index.dtype
    assert list(lazy.dtypes) == list(ours.dtypes)


def test_rerun_skips_and_other_options_are_refused(jobs_db, finished_job, tmp_path):
    out = finished_job[0]
    again = jobs.run(job_plan(jobs_db), out, hampel=HAMPEL, resample=RESAMPLE, progress=False)
    assert again.skipped == 12 and again.done == 0 and again.ok
    with pytest.raises(jobs.JobError, match="other options.*hampel"):
        jobs.run(job_plan(jobs_db), out, hampel=(31, 3.0), resample=RESAMPLE, progress=False)
    other = jobs.plan(jobs_db, START, "2024-01-31", station=STATION, item="分量应变-北南", chunk="month")
    with pytest.raises(jobs.JobError, match="another plan"):
        jobs.run(other, out, progress=False)
    # a second driver on the same folder is refused while the first holds it, lock file or not
    with jobs_dataset._OutLock(out):
        with pytest.raises(jobs.JobError, match="another run"):
            jobs.run(job_plan(jobs_db), out, hampel=HAMPEL, resample=RESAMPLE, progress=False)
        if os.name != "nt":
            (out / ".lock").unlink()
            with pytest.raises(jobs.JobError, match="another run"):
                jobs.run(job_plan(jobs_db), out, hampel=HAMPEL, resample=RESAMPLE, progress=False)
    # overwrite replaces the dataset
    small = tmp_path / "small"
    jobs.run(other, small, progress=False)
    assert jobs.run(other, small, hampel=(5, 3.0), overwrite=True, progress=False).done == 1
    assert len(jobs_dataset.parts(small)) == 1


def test_bad_inputs(jobs_db, tmp_path):
    p = jobs.plan(jobs_db, START, "2024-01-31", station=STATION, item="分量应变-北南")
    empty = jobs.Plan(p.source, p.selection, [], {}, [], [])
    assert len(empty) == 0
    with pytest.raises(jobs.JobError, match="no series"):
        jobs.run(empty, tmp_path / "empty", progress=False)
    assert not (tmp_path / "empty").exists()
    # an unreachable source: every task fails with its error recorded
    p.save(tmp_path / "plan.json")
    gone = jobs.Plan.load(tmp_path / "plan.json", source=str(tmp_path / "missing.duckdb"))
    summary = jobs.run(gone, tmp_path / "gone", retries=1, progress=False)
    assert not summary.ok and len(summary.failed) == 1
    assert "missing.duckdb" in summary.failed[0]["error"] and summary.failed[0]["attempts"] == 2
    assert "failed: 2311/11012/1/2024-01-01_2024-01-31" in str(summary)
    # a scheduler that does not answer: a clear error within seconds
    began = time.monotonic()
    with pytest.raises(jobs.JobError, match="does not answer"):
        jobs.run(p, tmp_path / "nowhere", scheduler="tcp://127.0.0.1:9", progress=False)
    assert time.monotonic() - began < 20
    assert not (tmp_path / "nowhere").exists()


@pytest.fixture(scope="session")
def small_plan(jobs_db):
    return jobs.plan(jobs_db, START, "2024-01-31", station=STATION, item="分量应变-北南")


@pytest.mark.parametrize("options, error, message", [
    ({"retries": -1}, ValueError, "retries must be a whole number of at least 0, not -1"),
    ({"retries": 1.5}, ValueError, "retries must be a whole number"),
    ({"workers": 0}, ValueError, "workers must be a whole number of at least 1, not 0"),
    ({"workers": -1}, ValueError, "workers must be"),
    ({"hampel": (15, -5)}, ValueError, "the Hampel threshold must be a finite number above 0, not -5"),
    ({"hampel": (15, 0)}, ValueError, "the Hampel threshold"),
    ({"hampel": (15, float("nan"))}, ValueError, "the Hampel threshold must be a finite number above 0, not nan"),
    ({"hampel": (15, float("inf"))}, ValueError, "the Hampel threshold"),
    ({"hampel": (0, 5.0)}, ValueError, "the Hampel window must hold at least one sample"),
    ({"hampel": (2.5, 5.0)}, ValueError, "the Hampel window must be a whole number"),
    ({"figures": "station", "catalogue": "missing.txt"}, FileNotFoundError, "no such catalogue file: {tmp}"),
    ({"figures": "station", "catalogue": "bad.txt"}, ValueError,
     "cannot read the catalogue {tmp}/bad.txt: UnicodeDecodeError"),
    ({"figures": "item", "catalogue": "."}, ValueError, "the catalogue {tmp} is not a file"),
    ({"scheduler": "thread"}, ValueError, "unknown scheduler 'thread'; did you mean threads?"),
], ids=lambda v: repr(v) if isinstance(v, dict) else None)
def test_wrong_options_are_refused_before_anything_is_written(small_plan, tmp_path, monkeypatch, options, error,
                                                              message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.txt").write_bytes(b"\xff\xfe\xff\xfe")
    with pytest.raises(error) as raised:
        jobs.run(small_plan, tmp_path / "out", progress=False, **options)
    assert message.format(tmp=tmp_path) in str(raised.value)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("selection, message", [
    ({"station": "昌平台站"}, "no station matches '昌平台站'; did you mean 昌平台? (stations: 昌平台, "),
    ({"item": "分量应变北南"}, "no item matches '分量应变北南'; did you mean 分量应变-北南? (items: "),
    ({"item": ["分量应变-北东", "分量应变北南"]}, "no item matches '分量应变北南'; did you mean 分量应变-北南?"),
    ({"method": "重力"}, "no method matches '重力' (categories: 形变, 电磁, 流体, 全部; method names: "),
    ({"station": STATION, "point": "9"}, "station '昌平台' and point '9': no series in the 预处理库 分钟值 tables"),
])
def test_a_selection_without_series_names_what_matches_nothing(jobs_db, selection, message):
    with pytest.raises(jobs.JobError) as raised:
        jobs.plan(jobs_db, START, END, **selection)
    # a list of exact names: a wrong one is refused even when the others hold series
    lead = "" if isinstance(selection.get("item"), list) else "the selection holds no series: "
    assert str(raised.value).startswith(lead + message), str(raised.value)


def test_a_failing_periodic_save_of_the_run_record_is_retried_only_the_last_one_raises(tmp_path, monkeypatch,
                                                                                       caplog):
    import errno

    write, failures = jobs_engine._write_json, [1]

    def full_disk(path, state):
        if failures:
            failures.pop()
            raise OSError(errno.ENOSPC, "No space left on device")
        write(path, state)

    monkeypatch.setattr(jobs_engine, "_write_json", full_disk)
    state = {"tasks": {"a": 1}, "finished": None}
    saver = jobs_engine._Saver(tmp_path / "run.json", state, every=0)
    saver.touch()  # fails: logged, the run goes on
    assert "could not be saved" in caplog.text and "No space left" in caplog.text
    assert not (tmp_path / "run.json").exists()
    state["tasks"]["b"] = 2
    saver.touch()  # the next save writes everything
    assert json.loads((tmp_path / "run.json").read_text(encoding="utf-8"))["tasks"] == {"a": 1, "b": 2}
    state["finished"] = "2024-01-01T00:00:00"
    failures.append(1)
    with pytest.raises(OSError, match="No space left"):
        saver.flush()  # the last save: its failure is the run's


def test_the_progress_line_is_drawn_on_a_terminal_only_and_messages_start_on_a_fresh_line(monkeypatch):
    import io
    import logging
    import warnings

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    piped = io.StringIO()
    bar = jobs_engine._Progress(2, True, piped)
    bar.add(5)
    bar.add(5)
    assert piped.getvalue() == "" and bar.samples == 10 and bar.seconds > 0
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    handler = logging.StreamHandler(terminal)
    logger = logging.getLogger("lumoreq.test_progress")
    monkeypatch.setattr(logger, "propagate", False)
    logger.addHandler(handler)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            shown = warnings.showwarning
            bar = jobs_engine._Progress(3, True)  # on standard error, a terminal here
            bar.add(5)
            logger.warning("a message")
            bar.add(5)
            warnings.warn("a warning", UserWarning, stacklevel=1)
            bar.add(5)
            assert warnings.showwarning is shown and [str(w.message) for w in caught] == ["a warning"]
    finally:
        logger.removeHandler(handler)
    lines = terminal.getvalue().split("\n")
    assert [line.rsplit("]", 1)[-1].split(" tasks")[0].strip() for line in lines] == ["1/3", "a message", "2/3",
                                                                                       "3/3", ""]
    assert all(line.startswith("\r[") for line in (lines[0], lines[2], lines[3]))
    assert not handler.filters  # nothing left behind


# ---------------------------------------------------------------------------------------------
# Killing things
# ---------------------------------------------------------------------------------------------

DRIVER = """
import sys
from lumoreq import jobs
p = jobs.plan(sys.argv[1], "{start}", "{end}", station="{station}", chunk="day")
jobs.run(p, sys.argv[2], hampel={hampel}, resample={resample}, workers=1, db_concurrency=1, progress=False)
"""


def test_killed_driver_then_rerun_redoes_only_what_is_missing(jobs_db, tmp_path):
    from lumoreq.export import read_ruzi

    out = tmp_path / "out"
    script = DRIVER.format(start="2024-02-01", end="2024-02-10", station=STATION, hampel=HAMPEL,
                           resample=RESAMPLE)
    driver = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), str(jobs_db), str(out)])
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and len(list((out / "data").rglob("*.ruzi"))) < 3:
            time.sleep(0.05)
        driver.send_signal(signal.SIGKILL)
    finally:
        driver.wait()
    before = sorted((out / "data").rglob("*.ruzi"))
    assert 3 <= len(before) < 60, "the driver finished before it could be killed"
    for part in before:  # no visible part is half written
        assert len(read_ruzi(part)[0]) == 24
    summary = jobs.run(jobs.plan(jobs_db, "2024-02-01", "2024-02-10", station=STATION, chunk="day"), out,
                       hampel=HAMPEL, resample=RESAMPLE, progress=False)
    assert summary.ok and summary.skipped == len(before) and summary.done == 60 - len(before)
    assert not [p for p in (out / "data").rglob(".*")]
    # the result is that of one uninterrupted run (Hampel windows read across the day edges)
    whole = jobs.run(jobs.plan(jobs_db, "2024-02-01", "2024-02-10", station=STATION, chunk="month"),
                     tmp_path / "whole", hampel=HAMPEL, resample=RESAMPLE, progress=False)
    assert whole.ok
    pd.testing.assert_frame_equal(jobs.read(out), jobs.read(tmp_path / "whole"), check_exact=True)


def test_distributed_cluster_same_tables_and_survives_a_killed_worker(jobs_db, finished_job, tmp_path):
    distributed = pytest.importorskip("distributed")
    out = finished_job[0]
    want = jobs.read(out)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        summary = jobs.run(job_plan(jobs_db), tmp_path / "cluster", hampel=HAMPEL, resample=RESAMPLE,
                           scheduler=client, db_concurrency=2, progress=False)
        assert summary.ok and summary.done == 12, str(summary)
        pd.testing.assert_frame_equal(jobs.read(tmp_path / "cluster"), want, check_exact=True)
        state = json.loads((tmp_path / "cluster" / "run.json").read_text(encoding="utf-8"))
        intervals = [(r["query_start"], r["query_end"]) for r in state["tasks"].values()]
        assert _max_overlap(intervals) <= 2
        assert len({r["worker"] for r in state["tasks"].values()}) == 2

        # a worker killed mid-run: its task goes to another worker and the run completes
        pids = list(client.run(os.getpid).values())
        killed = threading.Event()
        parts_at_kill = []

        def kill_one():
            target = tmp_path / "killed" / "data"
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and len(list(target.rglob("*.ruzi"))) < 2:
                time.sleep(0.02)
            parts_at_kill.append(len(list(target.rglob("*.ruzi"))))
            os.kill(pids[0], signal.SIGKILL)
            killed.set()

        killer = threading.Thread(target=kill_one)
        killer.start()
        summary = jobs.run(job_plan(jobs_db), tmp_path / "killed", hampel=HAMPEL, resample=RESAMPLE,
                           scheduler=client, progress=False)
        killer.join()
        assert killed.is_set() and parts_at_kill[0] < 12  # killed mid-run
        assert pids[0] not in client.run(os.getpid).values()
        assert summary.ok and summary.done == 12, str(summary)
        pd.testing.assert_frame_equal(jobs.read(tmp_path / "killed"), want, check_exact=True)
        # a scheduler named by its address: the run makes (and closes) a client of its own
        small = jobs.plan(jobs_db, START, "2024-01-31", station=STATION, item="分量应变-北南")
        summary = jobs.run(small, tmp_path / "address", hampel=HAMPEL, resample=RESAMPLE,
                           scheduler=cluster.scheduler_address, progress=False)
        assert summary.ok and summary.done == 1
        jobs.run(small, tmp_path / "local", hampel=HAMPEL, resample=RESAMPLE, progress=False)
        pd.testing.assert_frame_equal(jobs.read(tmp_path / "address"), jobs.read(tmp_path / "local"), check_exact=True)


def test_figures_are_drawn_from_the_dataset_in_worker_processes(jobs_db, tmp_path, capfd):
    p = jobs.plan(jobs_db, "2024-01-01", "2024-01-31", station=STATION, item="分量应变-北南")
    # the data tasks in Dask's local process pool too, the database cap shared through a manager
    summary = jobs.run(p, tmp_path / "fig", resample=("h", "mean"), figures="station", stats=True, workers=1,
                       scheduler="processes", progress=False)
    assert summary.done == 1
    assert summary.ok, str(summary)
    # the rate is that of the data tasks: the figures' time counts in the run's only
    assert 0 < summary.data_seconds < summary.seconds
    assert f"in {summary.data_seconds:.1f} s of data tasks ({summary.samples / summary.data_seconds:,.0f} samples/s)" \
        in str(summary)
    state = json.loads((tmp_path / "fig" / "run.json").read_text(encoding="utf-8"))
    (record,) = state["figures"].values()
    assert record["files"] and all((tmp_path / "fig" / f).stat().st_size > 0 for f in record["files"])
    assert record["worker"].split(":")[1] != str(os.getpid())  # drawn in another process
    # the workers' log records go to the log file, not into the driver's progress line
    assert " - INFO - " not in capfd.readouterr().err
    # one figure per item, the data tasks on threads this time
    summary = jobs.run(p, tmp_path / "items", resample=("h", "mean"), figures="item", workers=1, progress=False)
    assert summary.ok and summary.figures == 1, str(summary)
    # a rerun skips the data and draws the figure again: it is counted again, replaced whole,
    # and no task's staging folder is left behind
    (figure,) = (tmp_path / "items" / "figures").iterdir()
    again = jobs.run(p, tmp_path / "items", resample=("h", "mean"), figures="item", workers=1, progress=False)
    assert again.ok and again.skipped == 1 and again.figures == 1, str(again)
    assert [f.name for f in (tmp_path / "items" / "figures").iterdir()] == [figure.name]
    assert not list((tmp_path / "items").glob(".figures-*"))


def test_command_line_plan_and_run(jobs_db, tmp_path, monkeypatch, capsys):
    from lumoreq import jobs_cli

    source = ["--sample-path", str(jobs_db), "--station", STATION, "--start", "2024-01-01", "--end", "2024-01-31"]
    assert jobs_cli.main(["plan", *source, "--item", "分量应变-北南", "--save", str(tmp_path / "p.json")]) == 0
    shown = capsys.readouterr().out
    assert "1 tasks" in shown and "2311" in shown and "2024-01-31" in shown
    assert jobs.Plan.load(tmp_path / "p.json").tasks[0].key == "2311/11012/1/2024-01-01_2024-01-31"
    out = tmp_path / "out"
    argv = ["run", *source, "--out", str(out), "--hampel", "15,5", "--resample", "h:max", "--workers", "2"]
    assert jobs_cli.main(argv) == 0
    err = capsys.readouterr().err
    assert "samples/s" in err and "6 written" in err
    assert len(list((out / "data").rglob("*.ruzi"))) == 6
    # a task that keeps failing: the others finish, the summary names it, the exit status is 1
    process = jobs_tasks._process_part

    def flaky(spec, fetched):
        if spec["item"] == "2312":
            raise ValueError("bad data in the day rows")
        return process(spec, fetched)

    monkeypatch.setattr(jobs_tasks, "_process_part", flaky)
    assert jobs_cli.main([*argv, "--overwrite", "--retries", "1"]) == 1
    err = capsys.readouterr().err
    assert "1 failed" in err and "failed: 2312/11012/1/2024-01-01_2024-01-31: ValueError: bad data" in err
    state = json.loads((out / "run.json").read_text(encoding="utf-8"))
    assert state["tasks"]["2312/11012/1/2024-01-01_2024-01-31"]["attempts"] == 2
    # the rerun redoes the failed task only
    monkeypatch.setattr(jobs_tasks, "_process_part", process)
    assert jobs_cli.main(argv) == 0
    assert "1 written, 0 without data, 5 already complete" in capsys.readouterr().err
    two_months = [*source[:-1], "2024-02-29"]
    assert jobs_cli.main(["run", *two_months, "--out", str(tmp_path / "w"), "--resample", "W"]) == 1
    assert "does not divide" in capsys.readouterr().err


def test_backend_terminated_mid_run_is_retried_on_postgresql(jobs_db, finished_job, pg_server, tmp_path,
                                                           monkeypatch):
    """The job read from PostgreSQL, its sessions killed by the server while it runs: the
    tasks hit retry on a new connection and the dataset is the one read from the file."""
    from pg_network import load_network

    url = pg_server.create_database("lumoreq_jobs")
    try:
        load_network(jobs_db, url)
        source = url.render_as_string(hide_password=False)
        p = jobs.plan(source, START, END, station=STATION, chunk="month")
        assert p.to_dict()["tasks"] == job_plan(jobs_db).to_dict()["tasks"]
        out = tmp_path / "pg"
        ended = []
        stop = threading.Event()
        # the first reads linger on their open session, so that the server surely ends some
        fetch_series, calls = jobs_chunk._fetch_series, []

        def lingering(conn, spec, first, last):
            calls.append(spec["item"])
            if len(calls) <= 4:
                time.sleep(0.3)
            return fetch_series(conn, spec, first, last)

        monkeypatch.setattr(jobs_chunk, "_fetch_series", lingering)

        def terminate():
            while not stop.is_set() and sum(ended) < 2:
                ended.append(pg_server.terminate_backends(url.database))
                time.sleep(0.05)

        killer = threading.Thread(target=terminate)
        killer.start()
        try:
            summary = jobs.run(p, out, hampel=HAMPEL, resample=RESAMPLE, workers=2, db_concurrency=2, retries=3,
                               progress=False)
        finally:
            stop.set()
            killer.join()
        assert sum(ended) >= 1, "no backend was ended while the job ran"
        assert summary.ok, str(summary)
        text = (out / "run.json").read_text(encoding="utf-8")
        if url.password:
            assert url.password not in text
        records = json.loads(text)["tasks"].values()
        assert any(r["attempts"] > 1 for r in records)
        pd.testing.assert_frame_equal(jobs.read(out), jobs.read(finished_job[0]), check_exact=True)
    finally:
        pg_server.drop_database("lumoreq_jobs")


def test_a_chunk_with_nothing_read_around_it_resamples_to_nothing_or_to_empty_bins():
    # a series with no rows at all near a chunk is an empty task, not a failed one
    spec = {"resample": ("h", "mean"), "station": "1", "point": "1", "item": "2",
            "first": "2024-01-01", "last": "2024-01-31"}
    alone, _ = jobs_chunk._process(spec, (pd.DataFrame(), False, False))
    assert len(alone) == 0 and alone.index.name == "STARTDATE"
    # inside the series' span, the chunk's bins are there, empty, as in a whole-series run
    inside, _ = jobs_chunk._process(spec, (pd.DataFrame(), True, True))
    assert len(inside) == 31 * 24 and inside["OBSVALUE"].isna().all()


def test_native_bins_equal_the_resampler_bit_for_bit():
    """A task's fixed-width bins (hours, minutes, seconds; mean, sum, max, min) are reduced
    natively: the same numbers, bit for bit, as the resampler gives for the same marked chunk."""
    from hypothesis import given, settings
    from hypothesis import strategies as st

    specials = st.sampled_from([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e30, -1e30, 1e-30, 3.0e38])
    number = st.one_of(st.floats(-1e6, 1e6, allow_nan=False, width=32), specials)

    @settings(max_examples=200, deadline=None)
    @given(rule=st.sampled_from(["h", "30min", "15min", "2h", "7min", "45s", "3h"]),
           agg=st.sampled_from(["mean", "sum", "max", "min"]),
           dtype=st.sampled_from([np.float32, np.float64]),
           days=st.integers(1, 3),
           samples=st.lists(st.tuples(st.integers(0, 3 * 86400 - 1), number), max_size=300),
           unit=st.sampled_from(["us", "ns"]))
    def check(rule, agg, dtype, days, samples, unit):
        a = pd.Timestamp("2024-02-28")
        b = a + pd.Timedelta(days=days)
        inside = [(s, v) for s, v in samples if s < days * 86400]  # unsorted, with repeated times
        stamps = np.array([a + pd.Timedelta(seconds=s) for s, _ in inside] or [], dtype=f"M8[{unit}]")
        marks = np.array([a, b - pd.Timedelta(1, "ns")], dtype=f"M8[{unit}]")
        values = np.array([v for _, v in inside], dtype=dtype)
        series = pd.Series(np.concatenate([[np.nan], values, [np.nan]]).astype(dtype),
                           index=pd.DatetimeIndex(np.concatenate([marks[:1], stamps, marks[1:]]), name="STARTDATE"),
                           name="OBSVALUE")
        labels, native = jobs_chunk._bins(series, rule, agg, a, b)
        wanted = getattr(series.resample(rule), agg)()
        np.testing.assert_array_equal(labels, wanted.index.to_numpy())
        assert native.dtype == wanted.dtype
        bits = f"u{np.dtype(dtype).itemsize}"
        np.testing.assert_array_equal(native.view(bits), wanted.to_numpy().view(bits))  # the very bits, -0.0 too

    check()


def test_graph_tasks_group_consecutive_data_tasks_and_keep_every_worker_busy(jobs_db, tmp_path, monkeypatch):
    for count in (87, 5000):
        pending = [{"n": i} for i in range(count)]
        for slots in (1, 2, 16, 100):
            batches = jobs_engine._batches(pending, slots)
            assert [spec for batch in batches for spec in batch] == pending  # each once, in plan order
            sizes = [len(b) for b in batches]
            assert len(batches) >= min(count, slots * jobs_engine._BATCHES_PER_SLOT)
            # large first, one task each at the end, none beyond the limit
            assert sizes == sorted(sizes, reverse=True) and max(sizes) <= jobs_engine._BATCH_LIMIT
            assert sizes[-min(slots, count):] == [1] * min(slots, count)
    assert jobs_engine._batches([], 4) == []
    # the local scheduler takes them in that order, the large ones first
    started, batch = [], jobs.data_batch
    monkeypatch.setattr(jobs_engine, "data_batch", lambda specs, limit=None: started.append(len(specs.specs))
                        or batch(specs, limit))
    plan_ = jobs.plan(jobs_db, "2024-01-01", "2024-02-29", station="昌平台")
    assert jobs.run(plan_, tmp_path / "out", workers=2, progress=False).ok
    assert len(started) > 2 and started == sorted(started, reverse=True) and started[-1] == 1


@pytest.mark.parametrize("unit", ["ns", "us", "s"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("count", [0, 1, 745])
def test_a_resampled_part_is_the_ruzi_table_of_its_frame(unit, dtype, count):
    """Parts are built from their arrays without a frame: the table must be the one to_ruzi makes
    of the frame, schema, pandas description, missing values and digest included."""
    from lumoreq import export

    rng = np.random.default_rng(count)
    values = rng.normal(size=count).astype(dtype)
    values[rng.random(count) < 0.2] = np.nan
    if count:
        values[0] = -0.0
    labels = (np.datetime64("2024-01-31T23", unit) + np.arange(count) * np.timedelta64(3600, "s")).astype(f"M8[{unit}]")
    part = jobs_chunk._Resampled(labels, values, "昌平台01", "1", "3121")
    context = {"station_info": {"名称": "昌平台"}, "export_time": "2024-02-01T00:00:00"}
    direct, framed = part.ruzi(context), export.to_ruzi(part.frame(), context)
    assert direct.equals(framed, check_metadata=True)
    assert direct.schema.metadata == framed.schema.metadata


def test_threaded_runs_switch_threads_promptly_and_put_the_interval_back(jobs_db, tmp_path, monkeypatch):
    import sys
    import threading

    seen, task = [], jobs.data_task
    started = {"a": threading.Event(), "b": threading.Event()}

    def data_task(spec, limit=None):
        run = Path(spec["out"]).name  # no task of either run ends before the other has begun
        if run in started:
            started[run].set(), started["b" if run == "a" else "a"].wait(30)
        seen.append(sys.getswitchinterval())
        return task(spec, limit)

    monkeypatch.setattr(jobs_tasks, "data_task", data_task)
    plan_ = jobs.plan(jobs_db, "2024-01-01", "2024-01-31", station="昌平台")
    before = sys.getswitchinterval()
    sys.setswitchinterval(0.004)
    try:
        # two runs side by side: the one that finishes first must not undo the other's setting
        results = {}
        runs = [threading.Thread(target=lambda k=k: results.setdefault(
            k, jobs.run(plan_, tmp_path / k, workers=2, progress=False))) for k in ("a", "b")]
        for t in runs:
            t.start()
        for t in runs:
            t.join()
        assert all(r.ok for r in results.values()) and len(results) == 2
        # each run committed its own parts, none of the other's
        for k in ("a", "b"):
            assert all(p.is_file() and p.is_relative_to(tmp_path / k) for p in jobs.parts(tmp_path / k))
        pd.testing.assert_frame_equal(jobs.read(tmp_path / "a"), jobs.read(tmp_path / "b"))
        assert seen and max(seen) <= jobs_engine._SWITCH_INTERVAL
        assert sys.getswitchinterval() == pytest.approx(0.004)
        seen.clear()
        assert jobs.run(plan_, tmp_path / "c", scheduler="sync", progress=False).ok
        assert seen and max(seen) <= jobs_engine._SWITCH_INTERVAL and sys.getswitchinterval() == pytest.approx(0.004)
    finally:
        sys.setswitchinterval(before)


# ---------------------------------------------------------------------------------------------
# The living dataset: updates, versions, readers during writes, damage
# ---------------------------------------------------------------------------------------------


def _table(out):
    """The dataset's rows in one order (series, then time), for comparing two datasets."""
    frame = jobs.read(out).reset_index()
    return frame.sort_values(["ITEMID", "STATIONID", "POINTID", "STARTDATE"], kind="stable").reset_index(drop=True)


# A day's Hampel halo of minute data reads two days either side: the three chunks nearest a moved
# bound are computed again, with the new ones (six series).
@pytest.mark.parametrize("chunk, first_end, second_end, start, station, computed", [
    ("day", "2024-01-20", "2024-01-24", START, STATION, 6 * (4 + 3)),  # new days
    ("day", "2024-01-30", "2024-02-03", START, STATION, None),  # the NULLALL day at the old edge
    ("month", "2024-02-15", "2024-02-29", START, STATION, 6 * 1),  # the last month grows
    ("day", "2024-01-20", "2024-01-20", "2024-01-08", STATION, 6 * (2 + 3)),  # an earlier start
    # the whole network (29 series, 6 with minute data): only the last month of each; the empty
    # January chunks of the series without data are not read again
    ("month", "2024-02-15", "2024-02-29", START, "全部", 29 * 1),
])
def test_update_equals_one_clean_run(jobs_db, tmp_path, chunk, first_end, second_end, start, station, computed):
    out = tmp_path / "daily"
    first_start = "2024-01-10" if start != START else START
    jobs.run(jobs.plan(jobs_db, first_start, first_end, station=station, chunk=chunk), out, hampel=HAMPEL,
             resample=("h", "sum"), progress=False)
    plan2 = jobs.plan(jobs_db, start, second_end, station=station, chunk=chunk)
    summary = jobs.run(plan2, out, hampel=HAMPEL, resample=("h", "sum"), progress=False)
    assert summary.ok and summary.skipped > 0 and summary.done + summary.empty < len(plan2)
    jobs.run(plan2, tmp_path / "clean", hampel=HAMPEL, resample=("h", "sum"), progress=False)
    pd.testing.assert_frame_equal(_table(out), _table(tmp_path / "clean"), check_exact=True)
    last = jobs_dataset.history(out)[0]
    assert last["version"] == 1 and last["operation"] == "update"
    if computed is not None:
        assert last["tasks"]["computed"] == computed and last["tasks"]["kept"] == len(plan2) - computed
    # the same update again changes nothing: no new version
    again = jobs.update(out, end=second_end, start=start, progress=False)
    assert again.done == 0 and jobs_dataset.history(out)[0]["version"] == 1


def test_update_and_redo_from_the_command_line(jobs_db, tmp_path, capsys):
    from lumoreq import jobs_cli

    out = tmp_path / "cli"
    base = ["run", "--sample-path", str(jobs_db), "--station", STATION, "--chunk", "day"]
    assert jobs_cli.main([*base, "--start", "2024-01-01", "--end", "2024-01-05", "--out", str(out),
                          "--hampel", "15,5", "--resample", "h"]) == 0
    assert jobs_cli.main(["run", "--update", str(out), "--end", "2024-01-07"]) == 0
    assert jobs_cli.main(["run", "--update", str(out), "--end", "2024-01-07", "--redo", "2024-01-02",
                          "2024-01-02"]) == 0
    history = jobs_dataset.history(out)
    assert [h["operation"] for h in history] == ["redo", "update", "create"]
    assert history[0]["tasks"]["computed"] == 6 * 4  # the reads of days 1 to 4 hold the 2nd of January
    capsys.readouterr()
    with pytest.raises(SystemExit) as usage:
        jobs_cli.main(["run", "--update", str(out), "--station", "x"])
    assert usage.value.code == 2 and "cannot be given with it" in capsys.readouterr().err
    assert jobs_cli.main(["run", "--update", str(tmp_path / "nothing")]) == 1
    assert "no dataset to update" in capsys.readouterr().err
    assert jobs_cli.main(["dataset", str(out), "--history", "3"]) == 0
    shown = capsys.readouterr().out
    assert "version 2" in shown and "redo" in shown and "小时值" not in shown


def test_readers_see_one_version_while_a_run_replaces_it(jobs_db, finished_job, tmp_path):
    import shutil

    out = tmp_path / "busy"
    shutil.copytree(finished_job[0], out)
    versions = [_table(out)]
    seen, stop = [], threading.Event()

    def poll():
        while not stop.is_set():
            seen.append(_table(out))

    reader = threading.Thread(target=poll)
    reader.start()
    try:
        jobs.run(job_plan(jobs_db), out, hampel=(31, 3.0), resample=RESAMPLE, overwrite=True, workers=2,
                 progress=False)
        versions.append(_table(out))
        jobs.update(out, end="2024-02-29", redo=("2024-02-10", "2024-02-20"), progress=False)
    finally:
        stop.set()
        reader.join()
    assert len(seen) >= 3
    for frame in seen:  # the old version or the new one, never a mix
        assert any(len(frame) == len(v) and frame.equals(v) for v in versions)
    pd.testing.assert_frame_equal(jobs.read(out, version=0).sort_index(), jobs.read(finished_job[0]).sort_index(),
                                  check_exact=True)


def test_stray_missing_and_damaged_parts(jobs_db, finished_job, tmp_path):
    import shutil

    from lumoreq.export import read_ruzi

    out = tmp_path / "damaged"
    shutil.copytree(finished_job[0], out)
    want = _table(out)
    committed = jobs_dataset.parts(out)
    # a stray copy, and a part copied under another day's name: never data
    shutil.copy(committed[0], committed[0].with_name("stray.ruzi"))
    shutil.copy(committed[0], committed[1].with_name("2024-02-01_2024-02-29-000000000000.ruzi"))
    pd.testing.assert_frame_equal(_table(out), want, check_exact=True)
    # a committed part emptied, one truncated, one deleted: a read names the file
    committed[2].write_bytes(b"")
    committed[3].write_bytes(committed[3].read_bytes()[:-200])
    committed[4].unlink()
    for broken in committed[2:5]:
        with pytest.raises((ValueError, FileNotFoundError), match=broken.name):
            jobs.read(out, item=broken.parent.parent.parent.name.split("=")[1],
                      station=broken.parent.parent.name.split("=")[1], point=broken.parent.name.split("=")[1],
                      start=broken.name[:10], end=broken.name[11:21])
    # a rerun verifies what it keeps and computes the broken chunks again
    summary = jobs.run(job_plan(jobs_db), out, hampel=HAMPEL, resample=RESAMPLE, progress=False)
    assert summary.ok and summary.done == 3 and summary.skipped == 9
    pd.testing.assert_frame_equal(_table(out), want, check_exact=True)
    # every part says what it holds and how it was made
    frame, meta = read_ruzi(jobs_dataset.parts(out)[0])
    made = meta["provenance"]
    assert meta["sampling_rate"] == "小时值" and made["rate"] == "分钟值"
    assert made["processing"] == {"hampel": [15, 5.0], "resample": ["h", "mean"]}
    assert made["interval"][0].startswith(str(frame.index[0])[:10]) and made["lumoreq"]
    # a year of versions stays bounded: old files go with maintain()
    before = len(list((out / "data").rglob("*.ruzi")))
    done = jobs.maintain(out, keep_hours=0)
    assert done["removed"] >= 3 and len(list((out / "data").rglob("*.ruzi"))) < before
    pd.testing.assert_frame_equal(_table(out), want, check_exact=True)
    with pytest.raises(FileNotFoundError, match="no dataset"):
        jobs.read(tmp_path / "nothing here")


KILLED_DRIVER = """
import sys
from lumoreq import jobs
p = jobs.plan(sys.argv[1], "2024-01-01", "2024-01-20", station="{station}", chunk="day")
jobs.run(p, sys.argv[2], hampel={hampel}, resample={resample}, scheduler="{scheduler}", workers=2,
         db_concurrency=1, progress=False)
"""


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_killed_update_keeps_the_last_version_and_leaves_no_process(jobs_db, tmp_path, scheduler):
    out = tmp_path / "out"
    jobs.run(jobs.plan(jobs_db, "2024-01-01", "2024-01-10", station=STATION, chunk="day"), out, hampel=HAMPEL,
             resample=RESAMPLE, progress=False)
    old = _table(out)
    mark = f"lumoreq-test-{os.getpid()}-{scheduler}"
    script = KILLED_DRIVER.format(station=STATION, hampel=HAMPEL, resample=RESAMPLE, scheduler=scheduler)
    driver = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), str(jobs_db), str(out)],
                              env={**os.environ, "LUMOREQ_TEST_MARK": mark})
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and len(list((out / "data").rglob("*.ruzi"))) < 60 + 4:
            time.sleep(0.02)
        driver.send_signal(signal.SIGKILL)
    finally:
        driver.wait()
    pd.testing.assert_frame_equal(_table(out), old, check_exact=True)  # the last version, whole
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and _marked(mark):
        time.sleep(0.1)
    assert not _marked(mark), "processes of the killed run are still alive"
    summary = jobs.run(jobs.plan(jobs_db, "2024-01-01", "2024-01-20", station=STATION, chunk="day"), out,
                       hampel=HAMPEL, resample=RESAMPLE, progress=False)
    assert summary.ok and summary.skipped > 6 * 7  # the chunks kept, and parts the killed run wrote
    jobs.run(jobs.plan(jobs_db, "2024-01-01", "2024-01-20", station=STATION, chunk="day"), tmp_path / "clean",
             hampel=HAMPEL, resample=RESAMPLE, progress=False)
    resumed, clean = _table(out), _table(tmp_path / "clean")
    try:
        pd.testing.assert_frame_equal(resumed, clean, check_exact=True)
    except AssertionError as error:  # the rows that differ, and the dataset's history
        if resumed.shape == clean.shape:
            error.add_note(pd.concat([resumed, clean["OBSVALUE"].rename("CLEAN")], axis=1)
                           .loc[resumed.compare(clean).index].to_string())
        error.add_note(str(jobs.history(out)))
        raise


def _marked(mark: str) -> list[int]:
    """The live processes whose environment holds ``mark``."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if mark.encode() in (entry / "environ").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                continue
    return found
