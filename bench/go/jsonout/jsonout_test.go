// Go's encoding/json on the documents of bench/json_bench.cpp, for
// bench/json.sh: json.Marshal of 10,000 items made by the same formulas,
// of one 1 MiB ASCII string and of one 1 MiB string of Japanese text. The
// figures are bytes of JSON out per second.
package jsonout

import (
	"encoding/json"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"
)

type item struct {
	ID     int64    `json:"id"`
	Name   string   `json:"name"`
	Email  string   `json:"email"`
	Score  float64  `json:"score"`
	Active bool     `json:"active"`
	Tags   []string `json:"tags"`
}

func items() []item {
	r := make([]item, 0, 10000)
	for i := 0; i < 10000; i++ {
		n := strconv.Itoa(i)
		r = append(r, item{int64(i) * 7919, "user " + n, "user" + n + "@example.com",
			float64(i%10000) / 100, i%2 == 0,
			[]string{"t" + strconv.Itoa(i%10), "group " + strconv.Itoa(i%100)}})
	}
	return r
}

func repeated(line string, fill bool) string {
	var b strings.Builder
	for b.Len()+len(line) <= 1<<20 {
		b.WriteString(line)
	}
	if fill {
		b.WriteString(strings.Repeat("x", 1<<20-b.Len()))
	}
	return b.String()
}

func marshal(b *testing.B, v interface{}) {
	out, err := json.Marshal(v)
	if err != nil {
		b.Fatal(err)
	}
	b.SetBytes(int64(len(out)))
	b.ResetTimer()
	before := cpu()
	for i := 0; i < b.N; i++ {
		if _, err := json.Marshal(v); err != nil {
			b.Fatal(err)
		}
	}
	// The process's CPU time, the collector's included, as the C++
	// harness counts: on a busy machine wall time says little.
	spent := cpu() - before
	b.ReportMetric(float64(len(out))*float64(b.N)/spent.Seconds()/1e6, "cpuMB/s")
}

func cpu() time.Duration {
	var u syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &u)
	return time.Duration(u.Utime.Nano() + u.Stime.Nano())
}

func BenchmarkItems(b *testing.B) { marshal(b, items()) }

func BenchmarkAscii(b *testing.B) {
	marshal(b, repeated("The quick brown fox jumps over the lazy dog, again and again. ", true))
}

func BenchmarkJapanese(b *testing.B) {
	marshal(b, repeated("吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。", false))
}
