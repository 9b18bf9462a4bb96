// plainget: the people download written plainly in Go, as a yardstick for the client's CPU and
// memory. Reads tax codes (one per line), asks for them in batches of 50 with 4 workers over
// keep-alive connections, follows pages while the offset is below the count, and writes every
// item re-encoded (members sorted, numbers as written) into one output file. No report.
//
//	plainget -url URL -token T [-packages '*'] -o out.json codes.txt
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"strconv"
	"strings"
	"sync"
)

type page struct {
	Items []map[string]interface{} `json:"items"`
	Meta  struct {
		Count int64 `json:"count"`
	} `json:"meta"`
}

func main() {
	base := flag.String("url", "", "service base address")
	token := flag.String("token", "", "API token")
	packages := flag.String("packages", "*", "packages")
	output := flag.String("o", "out.json", "output file")
	flag.Parse()

	in, err := os.Open(flag.Arg(0))
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer in.Close()

	batches := make(chan string, 4)
	go func() {
		scanner := bufio.NewScanner(in)
		var batch []string
		for scanner.Scan() {
			code := strings.TrimSpace(scanner.Text())
			if code == "" {
				continue
			}
			batch = append(batch, code)
			if len(batch) == 50 {
				batches <- strings.Join(batch, ",")
				batch = batch[:0]
			}
		}
		if len(batch) > 0 {
			batches <- strings.Join(batch, ",")
		}
		close(batches)
	}()

	client := &http.Client{Transport: &http.Transport{MaxIdleConnsPerHost: 4, DisableCompression: false}}
	items := make(chan []byte, 100)
	var wg sync.WaitGroup
	for w := 0; w < 4; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for batch := range batches {
				for offset, count := int64(0), int64(1); offset < count; offset += 50 {
					form := url.Values{"token": {*token}, "packages": {*packages}, "limit": {"50"},
						"offset": {strconv.FormatInt(offset, 10)}, "taxIds": {batch}}
					resp, err := client.PostForm(*base+"/v2/people", form)
					if err != nil {
						fmt.Fprintln(os.Stderr, err)
						os.Exit(1)
					}
					body, err := io.ReadAll(resp.Body)
					resp.Body.Close()
					if err != nil || resp.StatusCode != 200 {
						fmt.Fprintln(os.Stderr, "lookup failed:", resp.StatusCode, err)
						os.Exit(1)
					}
					var p page
					decoder := json.NewDecoder(bytes.NewReader(body))
					decoder.UseNumber()
					if err := decoder.Decode(&p); err != nil {
						fmt.Fprintln(os.Stderr, err)
						os.Exit(1)
					}
					for _, item := range p.Items {
						text, err := json.Marshal(item)
						if err != nil {
							fmt.Fprintln(os.Stderr, err)
							os.Exit(1)
						}
						items <- text
					}
					count = p.Meta.Count
				}
			}
		}()
	}
	go func() {
		wg.Wait()
		close(items)
	}()

	file, err := os.Create(*output)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	out := bufio.NewWriter(file)
	out.WriteString(`{"items":[`)
	n := 0
	for text := range items {
		if n > 0 {
			out.WriteByte(',')
		}
		out.Write(text)
		n++
	}
	fmt.Fprintf(out, `],"meta":{"count":%d}}`, n)
	if err := out.Flush(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	file.Close()
	fmt.Println(n)
}
