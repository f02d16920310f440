package bridge

// What the tests see of a node beyond its API.

// OpenSplices is the number of connections whose bytes are still copied.
func (n *Node) OpenSplices() int {
	n.mu.Lock()
	defer n.mu.Unlock()
	return len(n.splices)
}
